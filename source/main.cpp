// The library's one export.
#include "qw_main.h"

// C linkage and default visibility export this name unmangled; each call forwards its four
// arguments to pluginMain unchanged.
extern "C" __attribute__((visibility("default"))) hk::Int32 c4d_main(hk::Int32 action, void* p1, void* p2,
                                                                     void* p3) {
  return pluginMain(action, p1, p2, p3);
}
