// A plug-in that needs a library beside it: it answers every call of the host with what
// that library answers, so it loads only where the library is found.
extern "C" int qwdep_answer();

extern "C" __attribute__((visibility("default"))) int c4d_main(int, void*, void*, void*) { return qwdep_answer(); }
