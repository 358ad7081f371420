#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/network/QXDeliveryWorker.h"
#include "fake_transport.h"
#include "platform/QXFakePlatform.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using qxtest::FakeTransport;

// A collector elsewhere on the network (the fake transport never resolves it).
constexpr const char* kRemoteURL = "http://collect.example.net/7/";

class DeliveryWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QXFakePlatform::installNew();
    options.initialRetryDelay = 1ms;
    options.maxRetryDelay = 4ms;
    options.reachabilityInterval = 1ms;
  }

  std::unique_ptr<QXDeliveryWorker> makeWorker() {
    QXDeliveryWorker::Environment environment;
    environment.makeTransport = transport.factory();
    environment.isReachable = [this] {
      ++reachabilityChecks;
      return reachable.load();
    };
    environment.nowMs = [this] { return nowMs.load(); };
    environment.random01 = [] { return 0.5; };
    environment.userAgent = [] { return std::string("Test/1"); };
    auto worker = std::make_unique<QXDeliveryWorker>(outbox, journal, environment, options);
    worker->setOutcomeCallback([this](const QXHitOutcome& outcome) {
      std::lock_guard<std::mutex> lock(outcomesMutex);
      outcomes.push_back(outcome);
    });
    return worker;
  }

  // Stores a hit as the observer does and tells the worker.
  void post(QXDeliveryWorker& worker, const std::string& body,
            const std::string& url = "http://127.0.0.1:9/7/") {
    ASSERT_TRUE(journal.append(url, body, false, nowMs.load()).ok());
    worker.hitAdded();
  }

  std::vector<QXHitOutcome> outcomesSeen() {
    std::lock_guard<std::mutex> lock(outcomesMutex);
    return outcomes;
  }

  qxtest::TempDirectory directory;
  QXHitJournal journal{directory.path()};
  QXOutbox outbox{directory.file("outbox.sqlite")};
  FakeTransport transport;
  QXDeliveryOptions options;
  std::atomic<bool> reachable{true};
  std::atomic<int> reachabilityChecks{0};
  std::atomic<int64_t> nowMs{1700000000000};
  std::mutex outcomesMutex;
  std::vector<QXHitOutcome> outcomes;
};

TEST_F(DeliveryWorkerTest, DeliversEveryHitOldestFirstAndEmptiesTheOutbox) {
  auto worker = makeWorker();
  worker->start();
  for (int i = 0; i < 5; ++i)
    post(*worker, "n=" + std::to_string(i));
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"n=0", "n=1", "n=2", "n=3", "n=4"}));
  EXPECT_EQ(outbox.count(), 0u);
  const QXDeliveryCounters counters = worker->counters();
  EXPECT_EQ(counters.queued, 5u);
  EXPECT_EQ(counters.sent, 5u);
  EXPECT_EQ(counters.retried, 0u);
  EXPECT_EQ(counters.pending, 0u);
}

// Hits delivered while another is under way leave the outbox together a
// moment later; a worker stopped meanwhile takes them out before it ends,
// so that the next launch sends only the one cut short.
TEST_F(DeliveryWorkerTest, HitsDeliveredJustBeforeAStopAreNotSentAgain) {
  transport.holdIf([](const QXHTTPRequest& request) { return request.body == "n=0"; });
  auto worker = makeWorker();
  worker->setInBackground(true);
  worker->start();
  constexpr int kHits = 40;  // a backlog: several requests at once
  for (int i = 0; i < kHits; ++i)
    post(*worker, "n=" + std::to_string(i));
  ASSERT_TRUE(qxtest::eventually([&] { return outbox.count() == kHits; }));
  worker->setInBackground(false);
  // Stopped as soon as a few are delivered: well within the moment they
  // wait together.
  ASSERT_TRUE(qxtest::eventually([&] { return worker->counters().sent >= 8; }));
  ASSERT_TRUE(worker->stop(10s));
  const size_t sent = worker->counters().sent;
  EXPECT_EQ(outbox.count(), kHits - sent);
  const auto left = outbox.read(0, kHits);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left[0].body, "n=0");
  transport.release();
}

TEST_F(DeliveryWorkerTest, HitsLeftFromAnEarlierLaunchGoOutOnStart) {
  ASSERT_TRUE(outbox.add("http://127.0.0.1:9/7/", "old=1", false, nowMs.load()).ok());
  auto worker = makeWorker();
  worker->start();
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), std::vector<std::string>{"old=1"});
}

TEST_F(DeliveryWorkerTest, EachRequestCarriesItsIdentifierUserAgentAndTimeouts) {
  options.connectTimeout = 1234ms;
  options.requestTimeout = 5678ms;
  auto worker = makeWorker();
  worker->start();
  int64_t id = 0;
  ASSERT_TRUE(outbox.add("http://127.0.0.1:9/7/", "a=1", false, nowMs.load(), &id).ok());
  worker->hitAdded();
  ASSERT_TRUE(worker->flush(10s));
  const QXHTTPRequest request = transport.requests().at(0);
  EXPECT_EQ(request.url, "http://127.0.0.1:9/7/");
  EXPECT_EQ(request.header("X-Quorvex-Hit-Id"), outbox.identifierFor(id));
  EXPECT_EQ(request.header("User-Agent"), "Test/1");
  EXPECT_EQ(request.connectTimeout, 1234ms);
  EXPECT_EQ(request.totalTimeout, 5678ms);
}

TEST_F(DeliveryWorkerTest, AServerErrorIsRetriedWithTheSameIdentifierUntilDelivered) {
  transport.setScript([](const QXHTTPRequest&, size_t index) {
    return QXSendResult::response(index < 2 ? 500 : 200);
  });
  auto worker = makeWorker();
  worker->start();
  post(*worker, "a=1");
  ASSERT_TRUE(worker->flush(10s));
  const auto requests = transport.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("X-Quorvex-Hit-Id"), requests[2].header("X-Quorvex-Hit-Id"));
  const auto seen = outcomesSeen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].result, QXHitOutcome::Result::kRetrying);
  EXPECT_EQ(seen[0].httpStatus, 500);
  EXPECT_EQ(seen[0].attempt, 1);
  EXPECT_EQ(seen[2].result, QXHitOutcome::Result::kDelivered);
  EXPECT_EQ(seen[2].attempt, 3);
  EXPECT_EQ(worker->counters().retried, 2u);
  EXPECT_EQ(worker->counters().sent, 1u);
}

// A hit that failed waits its own backoff; the younger ones go meanwhile,
// and it goes once its time is up.
TEST_F(DeliveryWorkerTest, AFailedHitWaitsOnItsOwnWhileYoungerOnesGo) {
  options.initialRetryDelay = 200ms;
  options.maxRetryDelay = 200ms;
  transport.setScript([](const QXHTTPRequest&, size_t index) {
    return QXSendResult::response(index == 0 ? 503 : 200);
  });
  auto worker = makeWorker();
  worker->start();
  post(*worker, "first");
  post(*worker, "second");
  post(*worker, "third");
  ASSERT_TRUE(qxtest::eventually([&] { return worker->counters().sent == 2; }));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"first", "second", "third", "first"}));
}

TEST_F(DeliveryWorkerTest, AClientErrorDropsTheHitWithAnErrorLog) {
  qxtest::LogCapture log;
  transport.setScript([](const QXHTTPRequest& request, size_t) {
    return QXSendResult::response(request.body == "bad" ? 400 : 200);
  });
  auto worker = makeWorker();
  worker->start();
  post(*worker, "bad");
  post(*worker, "good");
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(worker->counters().dropped, 1u);
  EXPECT_EQ(worker->counters().sent, 1u);
  EXPECT_TRUE(log.contains(4, "dropped: the server answered 400"));
  const auto seen = outcomesSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].result, QXHitOutcome::Result::kDropped);
  EXPECT_EQ(seen[0].httpStatus, 400);
}

// The drop line is written at the default level: the collection URL shows
// there without its credentials, and a line break in it cannot start a line.
TEST_F(DeliveryWorkerTest, TheDropLineShowsTheURLWithoutCredentialsOnOneLine) {
  qxtest::LogCapture log;
  transport.setScript([](const QXHTTPRequest&, size_t) { return QXSendResult::response(400); });
  auto worker = makeWorker();
  worker->start();
  post(*worker, "a=1", "http://user:secret@127.0.0.1:9/7/\r\nForged line");
  ASSERT_TRUE(worker->flush(10s));
  const auto errors = log.messagesAt(4);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" to http://127.0.0.1:9/7/\\x0D\\x0AForged line dropped"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[0].find("secret"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find('\n'), std::string::npos) << errors[0];
}

TEST_F(DeliveryWorkerTest, RetryAfterHoldsTheQueueForAsLongAsTheServerAsks) {
  options.maxRetryAfter = 2h;
  transport.setScript(
      [](const QXHTTPRequest&, size_t) { return QXSendResult::response(429, 3600.0); });
  auto worker = makeWorker();
  worker->start();
  post(*worker, "a=1");
  post(*worker, "a=2");
  ASSERT_TRUE(qxtest::eventually([&] { return outcomesSeen().size() == 1; }));
  EXPECT_FALSE(worker->flush(100ms));
  EXPECT_EQ(transport.requests().size(), 1u);
  const auto seen = outcomesSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].retryDelay, std::chrono::milliseconds(3600 * 1000));
  EXPECT_EQ(outbox.count(), 2u);
}

// A collector out of reach as a whole (no connection can be made) is held
// back, its next hits with it; another collector's hits go on.
TEST_F(DeliveryWorkerTest, ACollectorOutOfReachIsHeldAndHoldsBackNoOther) {
  options.initialRetryDelay = 1h;
  options.maxRetryDelay = 1h;
  transport.setScript([](const QXHTTPRequest& request, size_t) {
    if (request.url.find(":9/") == std::string::npos) return QXSendResult::response(200);
    QXSendResult refused =
        QXSendResult::failure(QXSendResult::Kind::kTransportError, "Couldn't connect");
    refused.beforeConnecting = true;
    return refused;
  });
  auto worker = makeWorker();
  worker->start();
  post(*worker, "down-1", "http://127.0.0.1:9/7/");
  post(*worker, "up-1", "http://127.0.0.1:10/7/");
  post(*worker, "down-2", "http://127.0.0.1:9/7/");
  post(*worker, "up-2", "http://127.0.0.1:10/7/");
  // The counter moves before the delivered hits leave the outbox.
  ASSERT_TRUE(
      qxtest::eventually([&] { return worker->counters().sent == 2 && outbox.count() == 2u; }));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"down-1", "up-1", "up-2"}));
}

TEST_F(DeliveryWorkerTest, NothingGoesOutWhileOfflineAndAllOfItWhenTheNetworkReturns) {
  reachable = false;
  auto worker = makeWorker();
  worker->start();
  post(*worker, "a=1", kRemoteURL);
  post(*worker, "a=2", kRemoteURL);
  ASSERT_TRUE(qxtest::eventually([&] { return worker->pause() == QXDeliveryPause::kOffline; }));
  EXPECT_TRUE(transport.requests().empty());
  reachable = true;
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"a=1", "a=2"}));
  EXPECT_EQ(worker->pause(), QXDeliveryPause::kNone);
}

TEST_F(DeliveryWorkerTest, OfflineACollectorOnThisMachineStillGetsItsHits) {
  reachable = false;
  auto worker = makeWorker();
  worker->start();
  post(*worker, "a=1", kRemoteURL);
  post(*worker, "a=2");  // 127.0.0.1
  post(*worker, "a=3", "http://localhost:8080/7/");
  ASSERT_TRUE(qxtest::eventually([&] { return transport.requests().size() == 2; }));
  ASSERT_TRUE(qxtest::eventually([&] { return worker->pause() == QXDeliveryPause::kOffline; }));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"a=2", "a=3"}));
  reachable = true;
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"a=2", "a=3", "a=1"}));
}

TEST_F(DeliveryWorkerTest, ANetworkErrorMakesTheWorkerAskAboutTheNetworkAtOnce) {
  options.reachabilityInterval = 1h;
  transport.setScript([this](const QXHTTPRequest&, size_t) {
    reachable = false;
    return QXSendResult::failure(QXSendResult::Kind::kTransportError, "no route");
  });
  auto worker = makeWorker();
  worker->start();
  post(*worker, "a=1", kRemoteURL);
  ASSERT_TRUE(qxtest::eventually([&] { return worker->pause() == QXDeliveryPause::kOffline; }));
  EXPECT_EQ(reachabilityChecks.load(), 2);
  EXPECT_EQ(transport.requests().size(), 1u);
}

TEST_F(DeliveryWorkerTest, InBackgroundHitsWaitUntilForeground) {
  auto worker = makeWorker();
  worker->start();
  worker->setInBackground(true);
  post(*worker, "a=1");
  ASSERT_TRUE(qxtest::eventually([&] { return worker->pause() == QXDeliveryPause::kBackground; }));
  EXPECT_TRUE(transport.requests().empty());
  worker->setInBackground(false);
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), std::vector<std::string>{"a=1"});
}

TEST_F(DeliveryWorkerTest, RunningInBackgroundLiftsTheBackgroundPause) {
  auto worker = makeWorker();
  worker->start();
  worker->setInBackground(true);
  post(*worker, "a=1");
  ASSERT_TRUE(qxtest::eventually([&] { return worker->pause() == QXDeliveryPause::kBackground; }));
  worker->enableRunningInBackground();
  EXPECT_TRUE(worker->runsInBackground());
  ASSERT_TRUE(worker->flush(10s));
  post(*worker, "a=2");
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"a=1", "a=2"}));
}

TEST_F(DeliveryWorkerTest, ABacklogIsDrainedOverSeveralConnectionsWithoutDuplicates) {
  options.maxConnections = 3;
  options.parallelBacklog = 4;
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(
        outbox.add("http://127.0.0.1:9/7/", "n=" + std::to_string(i), false, nowMs.load()).ok());
  transport.hold();
  auto worker = makeWorker();
  worker->start();
  ASSERT_TRUE(transport.waitForInFlight(3));
  transport.release();
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.mostInFlight(), 3u);
  auto bodies = transport.bodies();
  EXPECT_EQ(bodies.size(), 30u);
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end());
}

TEST_F(DeliveryWorkerTest, ASmallBacklogUsesOneConnectionSoHitsArriveInOrder) {
  options.maxConnections = 4;
  options.parallelBacklog = 16;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(
        outbox.add("http://127.0.0.1:9/7/", "n=" + std::to_string(i), false, nowMs.load()).ok());
  auto worker = makeWorker();
  worker->start();
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.mostInFlight(), 1u);
  const auto bodies = transport.bodies();
  ASSERT_EQ(bodies.size(), 10u);
  for (size_t i = 0; i < bodies.size(); ++i)
    EXPECT_EQ(bodies[i], "n=" + std::to_string(i));
}

TEST_F(DeliveryWorkerTest, BeyondTheMaximumCountTheOldestAreDroppedWithAWarning) {
  qxtest::LogCapture log;
  options.maxQueuedHits = 3;
  auto worker = makeWorker();
  worker->start();
  worker->setInBackground(true);
  for (int i = 0; i < 5; ++i)
    post(*worker, "n=" + std::to_string(i));
  // The counter moves before the warning is written: wait for both.
  ASSERT_TRUE(qxtest::eventually(
      [&] { return worker->counters().dropped == 2 && !log.messagesAt(3).empty(); }));
  // The first drop is told at once; what follows within a minute is told
  // in one line a minute later.
  const auto warnings = log.messagesAt(3);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("dropped the oldest"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("beyond 3 hits or"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(" bytes, 0 older than"), std::string::npos) << warnings[0];
  worker->setInBackground(false);
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), (std::vector<std::string>{"n=2", "n=3", "n=4"}));
  const auto seen = outcomesSeen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].result, QXHitOutcome::Result::kDropped);
  EXPECT_EQ(seen[0].reason, "beyond the outbox's maximum number of hits or bytes");
}

TEST_F(DeliveryWorkerTest, ABoundLoweredFarBelowTheCountIsReachedInSeveralRounds) {
  auto worker = makeWorker();
  worker->start();
  worker->setInBackground(true);
  for (int i = 0; i < 1200; ++i)
    post(*worker, "n=" + std::to_string(i));
  options.maxQueuedHits = 10;
  worker->setOptions(options);
  ASSERT_TRUE(qxtest::eventually([&] { return worker->counters().dropped == 1190; }));
  worker->setInBackground(false);
  ASSERT_TRUE(worker->flush(10s));
  const auto bodies = transport.bodies();
  ASSERT_EQ(bodies.size(), 10u);
  EXPECT_EQ(bodies.front(), "n=1190");
  EXPECT_EQ(bodies.back(), "n=1199");
}

TEST_F(DeliveryWorkerTest, HitsOlderThanTheMaximumAgeAreDropped) {
  qxtest::LogCapture log;
  auto worker = makeWorker();
  worker->start();
  worker->setInBackground(true);
  post(*worker, "old=1");
  post(*worker, "old=2");
  nowMs += 8LL * 24 * 3600 * 1000;
  post(*worker, "new=1");
  // The worker would look when the oldest hit's age runs out; the clock
  // jumped instead of running, so nudge it to look now.
  worker->flush(0ms);
  ASSERT_TRUE(qxtest::eventually(
      [&] { return worker->counters().dropped == 2 && !log.messagesAt(3).empty(); }));
  EXPECT_TRUE(log.contains(3, "2 older than 604800 s"));
  worker->setInBackground(false);
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), std::vector<std::string>{"new=1"});
}

// Hits an earlier launch left, older than the maximum age, are dropped
// before the first request of this one, from the outbox and the journal
// alike: not one of them goes out.
TEST_F(DeliveryWorkerTest, NoHitOlderThanTheMaximumAgeIsSentNotEvenByTheFirstRequests) {
  const int64_t eightDaysAgo = nowMs.load() - 8LL * 24 * 3600 * 1000;
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(
        outbox.add("http://127.0.0.1:9/7/", "old=" + std::to_string(i), false, eightDaysAgo).ok());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        journal.append("http://127.0.0.1:9/7/", "journal=" + std::to_string(i), false, eightDaysAgo)
            .ok());
  ASSERT_TRUE(journal.append("http://127.0.0.1:9/7/", "new=1", false, nowMs.load()).ok());
  auto worker = makeWorker();
  worker->start();
  worker->hitAdded();
  ASSERT_TRUE(worker->flush(10s));
  EXPECT_EQ(transport.bodies(), std::vector<std::string>{"new=1"});
  EXPECT_EQ(worker->counters().dropped, 45u);
}

TEST_F(DeliveryWorkerTest, StopAbortsTheTransferUnderWayAndKeepsTheHit) {
  transport.hold();
  auto worker = makeWorker();
  worker->start();
  post(*worker, "a=1");
  ASSERT_TRUE(transport.waitForInFlight(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker->stop(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(outbox.count(), 1u);
  EXPECT_EQ(worker->counters().sent, 0u);
  EXPECT_FALSE(worker->flush(0ms));
}

TEST_F(DeliveryWorkerTest, StopFromTheOutcomeCallbackDoesNotWaitForItself) {
  auto worker = makeWorker();
  QXDeliveryWorker* raw = worker.get();
  std::atomic<bool> stopped{false};
  worker->setOutcomeCallback([&](const QXHitOutcome&) { stopped = raw->stop(10s); });
  worker->start();
  post(*worker, "a=1");
  ASSERT_TRUE(qxtest::eventually([&] { return stopped.load(); }));
}

TEST_F(DeliveryWorkerTest, FlushWithNothingToSendReturnsAtOnce) {
  auto worker = makeWorker();
  worker->start();
  EXPECT_TRUE(worker->flush(10s));
  EXPECT_TRUE(transport.requests().empty());
}

// A certificate that fails verification is told at level 4, with curl's
// reason, once per collector: again only once the collector has answered
// in between, however many attempts fail meanwhile.
TEST_F(DeliveryWorkerTest, ACertificateThatFailsVerificationIsToldOncePerCollectorAndSpell) {
  qxtest::LogCapture log;
  transport.setScript([](const QXHTTPRequest& request, size_t index) {
    const bool first = request.url.find(":9/") != std::string::npos;
    // The first collector: four failures, an answer, then failures again;
    // the second always fails.
    if (first && (index == 4 || index >= 9)) return QXSendResult::response(200);
    QXSendResult failed = QXSendResult::failure(QXSendResult::Kind::kTransportError,
                                                "SSL certificate problem: self-signed certificate");
    failed.tlsVerification = true;
    return failed;
  });
  auto worker = makeWorker();
  worker->start();
  post(*worker, "a=1");
  ASSERT_TRUE(qxtest::eventually([&] { return worker->counters().sent == 1; }));
  post(*worker, "a=2");
  post(*worker, "b=1", "http://127.0.0.1:10/7/");
  ASSERT_TRUE(qxtest::eventually([&] { return worker->counters().sent == 2; }));
  const auto told = [&](const std::string& origin) {
    size_t lines = 0;
    for (const std::string& message : log.messagesAt(4)) {
      if (message.find(origin) != std::string::npos &&
          message.find("certificate failed verification (SSL certificate problem") !=
              std::string::npos)
        ++lines;
    }
    return lines;
  };
  EXPECT_EQ(told("127.0.0.1:9"), 2u);
  EXPECT_EQ(told("127.0.0.1:10"), 1u);
  EXPECT_GE(worker->counters().retried, 6u);
}

}  // namespace
