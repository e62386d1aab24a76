#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr int kRanToTheEnd = 7;

// Sends `sig` to the process itself; unblocked, it acts before this returns.
void Raise(int sig) { ::kill(::getpid(), sig); }

void Ignore(int sig) { ::signal(sig, SIG_IGN); }

bool Pending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

TEST(SignalsTest, AHeldSignalActsWhenTheHoldEnds) {
  EXPECT_EXIT(
      {
        {
          const TerminationSignalsHeld held;
          Raise(SIGTERM);
        }
        std::_Exit(kRanToTheEnd);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        Ignore(SIGHUP);
        {
          const TerminationSignalsHeld held;
          Raise(SIGHUP);
        }
        std::_Exit(kRanToTheEnd);
      },
      ::testing::ExitedWithCode(kRanToTheEnd), "");
}

// What follows the held step runs held too, and the run ends in order.
TEST(SignalsTest, AKeptHoldLastsToTheEndOfItsScopeAndDropsTheSignal) {
  EXPECT_EXIT(
      {
        {
          const HeldSignalsKept kept;
          {
            const TerminationSignalsHeld held;
            Raise(SIGTERM);
          }
          Raise(SIGINT);
          if (!Pending(SIGTERM) || !Pending(SIGINT)) std::_Exit(1);
        }
        if (Pending(SIGTERM) || Pending(SIGINT)) std::_Exit(2);
        Raise(SIGUSR2);  // no longer held: the process ends with it
        std::_Exit(kRanToTheEnd);
      },
      ::testing::KilledBySignal(SIGUSR2), "");
}

TEST(SignalsTest, AKeptScopeAloneHoldsNothing) {
  EXPECT_EXIT(
      {
        const HeldSignalsKept kept;
        Raise(SIGTERM);
        std::_Exit(kRanToTheEnd);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// What ends a process and another process can send, beyond the usual three.
const int kAlsoHeld[] = {SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,   SIGXCPU,  SIGXFSZ,
                         SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};

TEST(SignalsTest, HoldsWhatEndsAProcessAndCanBeSentButNotTheProgramsOwnFaults) {
  const TerminationSignalsHeld held;
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(sigismember(&mask, sig), 1) << ::strsignal(sig);
  for (const int sig : kAlsoHeld) EXPECT_EQ(sigismember(&mask, sig), 1) << ::strsignal(sig);
  // The faults must end the program at once; the rest end nothing or cannot be held.
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGKILL, SIGSTOP, SIGCHLD, SIGCONT,
                        SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU}) {
    EXPECT_EQ(sigismember(&mask, sig), 0) << ::strsignal(sig);
  }
}

TEST(SignalsTest, EachHeldSignalWaitsAndIsDroppedAtTheEnd) {
  for (const int sig : kAlsoHeld) {
    SCOPED_TRACE(::strsignal(sig));
    EXPECT_EXIT(
        {
          {
            const HeldSignalsKept kept;
            const TerminationSignalsHeld held;
            Raise(sig);
          }
          std::_Exit(kRanToTheEnd);
        },
        ::testing::ExitedWithCode(kRanToTheEnd), "");
  }
}

bool Blocked(int sig) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(SignalsTest, NestedAndSuccessiveHoldsEndWithTheMaskAsBefore) {
  ASSERT_FALSE(Blocked(SIGTERM));
  {
    const TerminationSignalsHeld outer;
    { const TerminationSignalsHeld inner; }
    EXPECT_TRUE(Blocked(SIGTERM)) << "the outer hold goes on";
  }
  EXPECT_FALSE(Blocked(SIGTERM));
  {
    const HeldSignalsKept kept;
    {
      const TerminationSignalsHeld outer;
      const TerminationSignalsHeld inner;
    }
    { const TerminationSignalsHeld again; }
    EXPECT_TRUE(Blocked(SIGTERM)) << "kept";
  }
  EXPECT_FALSE(Blocked(SIGTERM));
}

// A signal the caller blocked before the hold is not the hold's to drop.
TEST(SignalsTest, ASignalBlockedBeforeTheHoldStaysPending) {
  EXPECT_EXIT(
      {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        {
          const HeldSignalsKept kept;
          const TerminationSignalsHeld held;
          Raise(SIGTERM);
        }
        std::_Exit(Pending(SIGTERM) ? kRanToTheEnd : 1);
      },
      ::testing::ExitedWithCode(kRanToTheEnd), "");
}

}  // namespace
}  // namespace platform
