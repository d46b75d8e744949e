// A library a plug-in carries beside itself.
extern "C" __attribute__((visibility("default"))) int qwdep_answer() { return 1; }
