#include "src/update/exit_timer.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void sleep_until(const timespec& deadline) {
  // An absolute deadline: a wait cut short by a signal resumes for the time
  // that remains.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void* run_exit_timer(void* argument) {
  auto* app = static_cast<webshell::AppHandle*>(argument);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto delay_ns = std::chrono::nanoseconds(kExitDelay).count();
  deadline.tv_sec += delay_ns / 1'000'000'000;
  deadline.tv_nsec += delay_ns % 1'000'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  sleep_until(deadline);
  const bool delivered = app->request_exit(0);
  delete app;
  // The event loop is gone, so nothing else would end the process.
  if (!delivered) _exit(0);
  return nullptr;
}

}  // namespace

void start_exit_timer(webshell::AppHandle app) {
  auto* argument = new webshell::AppHandle(std::move(app));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, run_exit_timer, argument);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    // Like exhausted memory: an internal failure that ends the process.
    std::fprintf(stderr, "velto-wallet: cannot start the exit timer: %s\n", std::strerror(error));
    std::abort();
  }
}
