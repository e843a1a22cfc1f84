// History retention: the oldest rows go by age or size, a few at a time, and a device's
// latest row (its cache) and whatever a guard keeps always stay.

#include "history_retention.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "history.h"
#include "temp_dir.h"
#include "uplink_store.h"

namespace {

constexpr int64_t kNow = 1797601500;  // 2026-12-18T13:45:00Z
constexpr int64_t kDay = 86400;

struct Row {
  uint32_t data_id;
  int64_t age_days;
};

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    std::string error;
    store = HistoryStore::Open(dir.File("h.db"), error);
    ASSERT_NE(store, nullptr) << error;
  }
  void Add(const std::vector<Row>& rows, size_t size = 4) {
    std::string error;
    ASSERT_TRUE(store->Begin(error));
    for (const Row& r : rows) {
      const std::vector<unsigned char> bytes(size, static_cast<unsigned char>(r.age_days));
      ASSERT_TRUE(store->Append("t", kNow - r.age_days * kDay, r.data_id, 5112, bytes.data(),
                                bytes.size(), error))
          << error;
    }
    ASSERT_TRUE(store->Commit(error));
  }
  // The rows left, by id: their data_id.
  std::map<int64_t, uint32_t> Left() {
    std::map<int64_t, uint32_t> left;
    std::string error;
    EXPECT_TRUE(store->ForEachRecord(
        std::nullopt, [&](const StoredRecord& r) { return left[r.id] = r.data_id, true; }, error));
    return left;
  }
  int64_t RunToTheEnd(Retention& retention) {
    int64_t deleted = 0;
    bool more = true;
    std::string error;
    for (int pass = 0; more && pass < 1000; ++pass) {
      EXPECT_TRUE(retention.RunPass(*store, kNow, 4, deleted, more, error)) << error;
    }
    return deleted;
  }

  TempDir dir;
  std::unique_ptr<HistoryStore> store;
};

TEST_F(RetentionTest, RowsOlderThanTheKeptDaysGoButNeverADevicesLatest) {
  // ids 1..8 in this order.
  Add({{300, 10}, {301, 100}, {300, 9}, {302, 8}, {300, 5}, {302, 1}, {300, 1}, {300, 0}});
  RetentionLimits limits;
  limits.keep_days = 7;
  Retention retention(limits);
  EXPECT_EQ(RunToTheEnd(retention), 3);
  const std::map<int64_t, uint32_t> expected = {{2, 301}, {5, 300}, {6, 302}, {7, 300}, {8, 300}};
  EXPECT_EQ(Left(), expected) << "301's only row is 100 days old and stays: it is its latest";
}

TEST_F(RetentionTest, AGuardKeepsWhatItAsksFor) {
  Add({{300, 30}, {300, 29}, {300, 28}, {300, 27}, {301, 30}, {301, 0}});
  RetentionLimits limits;
  limits.keep_days = 1;
  Retention retention(limits);
  // As the uplink would: device 300's rows from id 3 on are not forwarded yet.
  retention.AddGuard([](HistoryStore&, uint32_t data_id, int64_t latest) {
    return data_id == 300 ? int64_t{2} : latest;
  });
  EXPECT_EQ(RunToTheEnd(retention), 3);
  const std::map<int64_t, uint32_t> expected = {{3, 300}, {4, 300}, {6, 301}};
  EXPECT_EQ(Left(), expected);
  std::string error;
  EXPECT_EQ(retention.DeletableUpTo(*store, 301, 6), 5);
  EXPECT_EQ(retention.DeletableUpTo(*store, 300, 4), 2);
}

TEST_F(RetentionTest, ASizeBoundDeletesTheOldestRowsOfAllDevicesAFewAtATime) {
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({static_cast<uint32_t>(300 + i % 3), 0});
  Add(rows, 187);
  uint64_t used = 0;
  std::string error;
  ASSERT_TRUE(store->UsedBytes(used, error));
  RetentionLimits limits;
  limits.keep_bytes = used / 3;
  Retention retention(limits);

  int64_t deleted = 0;
  bool more = false;
  ASSERT_TRUE(retention.RunPass(*store, kNow, 1, deleted, more, error)) << error;
  EXPECT_EQ(deleted, Retention::kBatch) << "one small transaction a pass, as asked";
  EXPECT_TRUE(more);
  deleted += RunToTheEnd(retention);

  ASSERT_TRUE(store->UsedBytes(used, error));
  EXPECT_LE(used, *limits.keep_bytes);
  const auto left = Left();
  EXPECT_EQ(left.size() + static_cast<size_t>(deleted), 3000u);
  EXPECT_GT(left.size(), 500u) << "it stops once the bound is met";
  // What is left is the newest rows: every id from the first one kept to the last.
  EXPECT_EQ(static_cast<int64_t>(left.size()), left.rbegin()->first - left.begin()->first + 1);
  EXPECT_EQ(left.rbegin()->first, 3000);
}

TEST_F(RetentionTest, ASizeBoundTooSmallForTheLatestRowsKeepsThem) {
  Add({{300, 3}, {300, 2}, {301, 1}, {302, 0}}, 4000);
  RetentionLimits limits;
  limits.keep_bytes = 1;  // nothing fits
  Retention retention(limits);
  EXPECT_EQ(RunToTheEnd(retention), 1);
  const std::map<int64_t, uint32_t> expected = {{2, 300}, {3, 301}, {4, 302}};
  EXPECT_EQ(Left(), expected);
}

// 3,000 refused requests of 4 KB in the audit: they keep to the audit's own bound and
// push no record out, whatever the size bound.
TEST_F(RetentionTest, RemoteRequestsInTheAuditNeverPushRecordsOut) {
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({static_cast<uint32_t>(300 + i % 3), 0});
  Add(rows, 187);
  std::string error;
  uint64_t records_only = 0;
  ASSERT_TRUE(store->UsedBytes(records_only, error)) << error;
  {
    auto uplink = UplinkStore::Open(dir.File("h.db"), "mqtt://127.0.0.1:1883", error);
    ASSERT_TRUE(uplink) << error;
    const std::string text(4096, 'x');
    for (int i = 0; i < 3000; ++i) {
      int64_t id = 0;
      ASSERT_TRUE(uplink->AuditReceived("T", "qrx/c1/boiler/control/request", text, "boiler",
                                        "refused", "the message is not valid JSON", 3, id, error))
          << error;
    }
  }
  uint64_t used = 0;
  ASSERT_TRUE(store->UsedBytes(used, error));
  ASSERT_GT(used, records_only + 512 * 1024) << "the audit takes room of its own";
  EXPECT_LT(used, records_only + 1200 * 1024) << "within the audit's bound";

  RetentionLimits limits;
  limits.keep_bytes =
      records_only + records_only / 10;  // the records fit, the audit beside them not
  Retention retention(limits);
  EXPECT_EQ(RunToTheEnd(retention), 0);
  EXPECT_EQ(Left().size(), 3000u);

  // A bound the records do not fit still counts only them.
  limits.keep_bytes = records_only / 2;
  Retention tighter(limits);
  RunToTheEnd(tighter);
  uint64_t counted = 0;
  ASSERT_TRUE(Retention::CountedBytes(*store, counted, error)) << error;
  EXPECT_LE(counted, *limits.keep_bytes);
  EXPECT_GT(counted, *limits.keep_bytes * 8 / 10) << "records beyond what the bound asks stay";
}

}  // namespace
