#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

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
