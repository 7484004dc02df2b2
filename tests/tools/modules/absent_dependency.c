/* A library that modules link against and that is never installed where a
   loader looks: a module that imports it cannot load. */
#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    int se_absent_function(int value) {
  return value * 2;
}
