// qwhost with a lasting memory shortage, for the tests that run it as a person does:
//   qwhost_shortage LINE K this|others QWHOST-ARGUMENTS...
// Once the runner's report has said LINE (a part of one of its lines on standard error),
// every allocation of the standard library from the K-th on fails, on the thread that
// said it or on every other thread, until the process ends. A run in which none failed
// ends with the line "qwhost_shortage: no allocation failed".
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "runner.h"

namespace {

// Standard error, watched for the line; it asks for no memory, so it goes on speaking
// during the shortage.
class Watched : public std::streambuf {
 public:
  Watched(const char* line, long k, bool others) : line_(line), k_(k), others_(others) {}
  bool armed() const { return armed_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    const char ch = char(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize done = 0; done < n;) {
      const ssize_t w = ::write(STDERR_FILENO, s + done, std::size_t(n - done));
      if (w <= 0) return done;
      done += w;
    }
    for (std::streamsize i = 0; i < n && !armed_; ++i) {
      said_[used_ < sizeof(said_) - 1 ? used_++ : used_ - 1] = s[i];
      said_[used_] = '\0';
      if (s[i] == '\n') used_ = 0;
      if (std::strstr(said_, line_)) {
        armed_ = true;
        others_ ? qwtest::FailOnOtherThreadsFrom(k_ - 1) : qwtest::FailOnThisThreadFrom(k_ - 1);
      }
    }
    return n;
  }

 private:
  const char* line_;
  long k_;
  bool others_;
  bool armed_ = false;
  char said_[4096] = {};
  std::size_t used_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::atol(argv[2]) < 1) {
    std::cerr << "usage: qwhost_shortage LINE K this|others QWHOST-ARGUMENTS...\n";
    return 2;
  }
  Watched watched(argv[1], std::atol(argv[2]), std::strcmp(argv[3], "others") == 0);
  std::ostream err(&watched);
  const std::vector<std::string> args(argv + 4, argv + argc);
  int status = qw::runQwhost(args, QW_PLUGIN_PATH, std::cout, err, false);
  std::cout.flush();
  const bool others = std::strcmp(argv[3], "others") == 0;
  if (!watched.armed() || (others ? qwtest::OtherThreadsThrowPending() : qwtest::ThisThreadThrowPending())) {
    static const char kNoFailure[] = "qwhost_shortage: no allocation failed\n";
    if (::write(STDERR_FILENO, kNoFailure, sizeof kNoFailure - 1) < 0) status = 3;
  }
  // The shortage stands to the end of the command; the process ends here, without the
  // clean-up at exit, which is not the runner's.
  _exit(status);
}
