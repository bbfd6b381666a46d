// The library entry: attachment counters, threads and forked children.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "frame/engine_state.h"
#include "frame/library_entry.h"
#include "frame/options.h"
#include "support/child_process.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

// Serves as a handler that is not null, so the forked child can be checked for having dropped it.
int32_t SomeHandler(int32_t, int32_t, uint32_t) { return 1; }

TEST(LibraryEntry, ProcessAttachAtLoadSetsTheMessageModule) {
  // Read before any call into the library, so these values are what loading alone has set up.
  const EngineState& e = Engine();
  EXPECT_EQ(e.process_attachments, 1);
  EXPECT_EQ(e.thread_attachments, 0);
  EXPECT_STREQ(e.message_module, "ZAVOZI95");
  EXPECT_EQ(e.messages_by_name, 1);
  EXPECT_EQ(e.defaults_done, 0) << "attach puts no option in place";
}

TEST(LibraryEntry, CountersFollowTheReasonsAndNeverGoBelowZero) {
  const EngineState& e = Engine();
  struct Step {
    uint32_t reason;
    int32_t processes;
    int32_t threads;
  };
  // The steps build on each other, starting from one process and no threads. The third process
  // detach finds the counter at 0 and leaves it there, and the last attach then gives 1, which
  // shows that no hidden debt was kept. Reason 7 is unknown: it changes nothing and still returns
  // 1.
  const Step steps[] = {
      {kThreadAttach, 1, 1},  {kThreadAttach, 1, 2},  {kProcessAttach, 2, 2}, {kThreadDetach, 2, 1},
      {kProcessDetach, 1, 1}, {kProcessDetach, 0, 1}, {kProcessDetach, 0, 1}, {kThreadDetach, 0, 0},
      {kThreadDetach, 0, 0},  {7, 0, 0},              {kProcessAttach, 1, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(DllMain(nullptr, s.reason, nullptr), 1) << "reason " << s.reason;
    EXPECT_EQ(e.process_attachments, s.processes) << "after reason " << s.reason;
    EXPECT_EQ(e.thread_attachments, s.threads) << "after reason " << s.reason;
  }
}

TEST(LibraryEntry, AnotherThreadAttachesOnItsFirstCallAndDetachesAtItsEnd) {
  int32_t during = -1;
  int32_t after_second_call = -1;
  // The counts are taken inside the worker, because its detach has already lowered them by the
  // time join returns.
  std::thread worker([&] {
    ZORVersion();
    during = Engine().thread_attachments;
    // A different function is used for the second call, to show that attaching depends on the
    // thread and not on the function called.
    ZORSetMessageByName(1);
    after_second_call = Engine().thread_attachments;
  });
  worker.join();
  EXPECT_EQ(during, 1);
  EXPECT_EQ(after_second_call, 1) << "a thread attaches once";
  EXPECT_EQ(Engine().thread_attachments, 0);

  std::thread idle([] {});
  idle.join();
  EXPECT_EQ(Engine().thread_attachments, 0) << "a thread that calls nothing never attaches";

  ZORVersion();
  EXPECT_EQ(Engine().thread_attachments, 0) << "the loading thread is attached by the process attach";
}

// A thread's end detaches it; a call made after that, from a destructor of
// the thread's own data that runs later, attaches it again rather than
// running as an attached thread that nobody counts.
std::atomic<int32_t> g_attachments_in_late_call{-1};

TEST(LibraryEntry, AThreadThatCallsAgainAfterItsDetachAttachesAgain) {
  const int32_t heap = ZORCreateHeap(4096, 0);  // the arena is mapped: the thread's attach is then complete
  ASSERT_GT(heap, 0);
  pthread_key_t late;  // made after the library's own key: its destructor runs after the detach
  ASSERT_EQ(pthread_key_create(&late, [](void*) {
              ZORVersion();
              g_attachments_in_late_call = Engine().thread_attachments;
            }),
            0);
  std::thread worker([&] {
    // This first call attaches the worker, so there is a detach at its end for the late call to
    // follow.
    ZORVersion();
    // The value has no meaning but must not be null, since pthreads runs no destructor for a null
    // value.
    pthread_setspecific(late, &late);
  });
  worker.join();
  // The late call saw itself counted: 0 would mean that it ran without attaching again.
  EXPECT_EQ(g_attachments_in_late_call.load(), 1);
  EXPECT_EQ(Engine().thread_attachments, 0) << "and it detaches again";
  pthread_key_delete(late);
  ZORDestroyHeap(heap);
}

TEST(LibraryEntry, AForkedChildStartsAsAFreshlyLoadedProcess) {
  // The parent's state is moved away from what loading sets up, so that values the child merely
  // inherited can be told from values it reset.
  ZORSetOption(ZOR_OPTION_VALIDATION, 0);
  const ZORHandler handler = SomeHandler;
  ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler);
  ZORSetMessageModule("OTHER");
  ZORSetMessageByName(0);
  Engine().engine_started = 1;
  Engine().last_error = 9;

  // The child reports through its exit status, with one number for each group of checks, so a
  // failure here tells which group was wrong.
  const int status = test::RunInChild([] {
    const EngineState& e = Engine();
    if (e.process_attachments != 1 || e.thread_attachments != 0) return 1;
    if (e.defaults_done != 0 || e.opt_validation != 0 || e.engine_started != 0) return 2;
    if (e.error_handler != nullptr || e.last_error != 0) return 3;
    if (strcmp(e.message_module, "ZAVOZI95") != 0 || e.messages_by_name != 1) return 4;
    // A call from the child must not raise the thread count, just as calls from the loading thread
    // do not in the parent.
    ZORVersion();
    if (e.thread_attachments != 0) return 5;  // the forking thread is the child's loading thread
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Engine().opt_validation, 0) << "the parent keeps its state";
  EXPECT_STREQ(Engine().message_module, "OTHER");
}

TEST(LibraryEntry, AChildForkedFromAnAttachedThreadDoesNotCountThatThread) {
  int status = -1;
  std::thread worker([&] {
    // The worker has to be attached before the fork, so that the copied state holds a count of 1
    // for the child to discard.
    ZORVersion();
    status = test::RunInChild([] {
      // Status 1 means the parent's count was inherited. Status 2 means the child's own call
      // attached the forking thread, which is already covered by the process attach.
      if (Engine().thread_attachments != 0) return 1;
      ZORVersion();
      return Engine().thread_attachments == 0 ? 0 : 2;
    });
  });
  worker.join();
  EXPECT_EQ(status, 0);
  // The parent's worker still detaches normally at its end, so the fork has not disturbed the
  // parent's count.
  EXPECT_EQ(Engine().thread_attachments, 0);
}

}  // namespace
}  // namespace zavozi95
