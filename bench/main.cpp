// Runs the driver benchmarks with the driver's stdout trace sent to /dev/null,
// so that the trace costs what formatting into a null stream costs. The report
// goes to the stdout the program was started with, kept on a duplicate
// descriptor before stdout is redirected.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

namespace {

// An output buffer that writes to a file descriptor.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof(buf_)); }
  ~FdBuf() override { Drain(); }
  FdBuf(const FdBuf&) = delete;
  FdBuf& operator=(const FdBuf&) = delete;

 protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const char* next = pbase();
    while (next < pptr()) {
      const ssize_t n = ::write(fd_, next, static_cast<std::size_t>(pptr() - next));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      next += n;
    }
    setp(buf_, buf_ + sizeof(buf_));
    return true;
  }

  int fd_;
  char buf_[4096];
};

// The display format named by --benchmark_format (console by default).
std::string DisplayFormat(int argc, char** argv) {
  static const char kFlag[] = "--benchmark_format=";
  std::string format = "console";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) format = argv[i] + sizeof(kFlag) - 1;
  }
  return format;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string format = DisplayFormat(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (format != "console" && format != "json") {
    std::cerr << "driver_bench: --benchmark_format must be console or json\n";
    return 1;
  }

  std::fflush(stdout);
  const int report_fd = ::dup(STDOUT_FILENO);
  if (report_fd < 0) {
    std::perror("driver_bench: dup(stdout)");
    return 1;
  }
  const bool color = ::isatty(report_fd) == 1;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("driver_bench: freopen(/dev/null)");
    return 1;
  }
  benchmark::AddCustomContext(
      "driver trace",
      "stdout (printf and std::cout) redirected to /dev/null; its cost is included");

  FdBuf report_buf(report_fd);
  std::ostream report(&report_buf);
  benchmark::ConsoleReporter console(color ? benchmark::ConsoleReporter::OO_Color
                                           : benchmark::ConsoleReporter::OO_None);
  benchmark::JSONReporter json;
  benchmark::BenchmarkReporter* reporter = &console;
  if (format == "json") reporter = &json;
  reporter->SetOutputStream(&report);
  reporter->SetErrorStream(&std::cerr);

  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  report.flush();
  ::close(report_fd);
  return 0;
}
