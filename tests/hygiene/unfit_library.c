/* A library unfit for shipping, so that the hygiene checks are seen to fail:
   two exports and no main, code in a writable section, and (on ELF, built
   without position-independent code) a text relocation. */
int unfit_counter;

int unfit_first(void) { return ++unfit_counter; }

int unfit_second(void) { return unfit_counter; }

/* 32-bit Windows decorates C names with a leading underscore. */
#if defined(_WIN32)
#define UNFIT_SYMBOL "_unfit_writable_code"
#else
#define UNFIT_SYMBOL "unfit_writable_code"
#endif

__asm__(".section .wxcode,\"awx\"\n"
        ".globl " UNFIT_SYMBOL "\n" UNFIT_SYMBOL ":\n"
        "  ret\n"
        ".text\n");
