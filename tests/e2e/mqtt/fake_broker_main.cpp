// fake-broker KIND: a fake broker (see fake_broker.h) as a program, for the benchmark.
// Prints its port on the first line of standard output, then serves until a signal.
#include <signal.h>

#include <cstdio>
#include <string>

#include "fake_broker.h"

int main(int argc, char** argv) {
  FakeBrokerKind kind;
  if (argc != 2 || !ParseFakeBrokerKind(argv[1], kind)) {
    std::fprintf(stderr, "usage: fake-broker silent|stalled|garbage|quiet-after-login|closing\n");
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // the serving thread inherits it
  FakeBroker broker(kind);
  std::string error;
  if (!broker.Start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%d\n", broker.Port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  return 0;
}
