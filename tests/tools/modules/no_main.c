/* A shared library that is no module: it exports a function, but no main. */
#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    int not_a_module_entry(int value) {
  return value + 1;
}
