// The durable log: round trips, recovery from a torn or damaged tail, the t
// sequence, and a process killed again and again in the middle of appends.

#include "transactor/durable_log.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "tests/store/store_fixture.h"

namespace zetrel::transactor {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

// A record whose content follows from its t, so a reader can check it.
LogRecord make_record(std::uint64_t t, std::size_t datom_bytes) {
  LogRecord r;
  r.t = t;
  // Even t are moved 5e12 ms back, so the log has to store negative instants and instants that do
  // not grow with t: t = 1 gives 1,700,000,001,000 and t = 2 gives -3,299,999,998,000.
  r.tx_instant = 1'700'000'000'000 + static_cast<std::int64_t>(t) * 1000 - (t % 2 == 0 ? 5'000'000'000'000 : 0);
  // The count cycles through 0, 1 and 2: t = 3 adds none, t = 4 adds ns4/k0, t = 5 adds ns5/k0 and
  // ns5/k1.
  for (std::uint64_t k = 0; k < t % 3; ++k) {
    r.new_keywords.emplace_back(std::optional<std::string_view>("ns" + std::to_string(t)), "k" + std::to_string(k));
  }
  // Covers keywords without a namespace. For t = 12 this is the only keyword, for t = 4 it follows
  // ns4/k0.
  if (t % 4 == 0) r.new_keywords.emplace_back(std::nullopt, "bare" + std::to_string(t));
  r.datoms.resize(datom_bytes);
  // A small generator seeded by t alone; the unsigned arithmetic wraps at 2^32 by definition. The
  // size does not enter, so a longer record with the same t starts with the bytes of the shorter
  // one.
  std::uint32_t x = static_cast<std::uint32_t>(t) * 2654435761u;
  for (auto& b : r.datoms) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return r;
}

// Payload sizes vary but stay below 300 bytes: t = 1 gives 37, t = 4 gives 148, t = 9 gives 333 %
// 300 = 33.
LogRecord record_for(std::uint64_t t) { return make_record(t, (t * 37) % 300); }

using Replay = std::function<std::expected<void, std::string>(LogRecord&&)>;

// The callback keeps a reference to out, which must outlive the open it is passed to. It adds
// without clearing, so a vector used for two opens gathers the records of both unless the test
// clears it.
Replay collect(std::vector<LogRecord>& out) {
  return [&out](LogRecord&& r) -> std::expected<void, std::string> {
    out.push_back(std::move(r));
    return {};
  };
}

// Returns a log by value, so it cannot use ASSERT, which needs a void function. The EXPECT reports
// the message first; the abort then ends the whole test program, as there is no log to hand back.
DurableLog open_ok(const fs::path& path, std::vector<LogRecord>& out, LogRecovery* recovery = nullptr) {
  auto log = DurableLog::open(path, collect(out), recovery);
  EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message);
  if (!log) std::abort();
  return std::move(*log);
}

std::expected<void, LogError> append_one(DurableLog& log, const LogRecord& r) { return log.append({&r}); }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream closes on return, so the bytes are in the file before a test
// opens the log on it.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes records 1..n to a new log and returns the file offset where each
// record starts, plus the end of the file.
std::vector<std::uint64_t> write_log(const fs::path& path, std::uint64_t n) {
  std::vector<LogRecord> none;
  DurableLog log = open_ok(path, none);
  // The first entry is the size of the header alone. Record t therefore spans offsets[t - 1] to
  // offsets[t], and the vector has n + 1 entries.
  std::vector<std::uint64_t> offsets{log.size_bytes()};
  for (std::uint64_t t = 1; t <= n; ++t) {
    const LogRecord r = record_for(t);
    EXPECT_TRUE(append_one(log, r).has_value());
    offsets.push_back(log.size_bytes());
  }
  return offsets;
}

TEST(DurableLog, RoundTripsRecordsAppendedInGroups) {
  TempDir dir;
  // The directory sub does not exist yet; opening the log has to create it.
  const fs::path path = dir.path() / "sub" / "main.log";
  std::vector<LogRecord> seen;
  {
    // The log lives in this inner scope so that it is closed before the second open, which would
    // otherwise be refused as another writer.
    LogRecovery recovery;
    DurableLog log = open_ok(path, seen, &recovery);
    EXPECT_EQ(recovery.records, 0u);
    EXPECT_EQ(log.last_t(), 0u);
    std::vector<LogRecord> records;
    for (std::uint64_t t = 1; t <= 10; ++t) records.push_back(record_for(t));
    records.push_back(make_record(11, 0));        // an empty payload
    records.push_back(make_record(12, 1 << 20));  // a large one
    ASSERT_TRUE(log.append({&records[0]}).has_value());
    ASSERT_TRUE(log.append({&records[1], &records[2], &records[3]}).has_value());
    // An empty group succeeds and uses up no t: the next group still starts at t = 5.
    ASSERT_TRUE(log.append({}).has_value());
    // Pointers into records are taken only once the vector has stopped growing, since a push_back
    // could move the elements.
    std::vector<const LogRecord*> rest;
    for (std::size_t i = 4; i < records.size(); ++i) rest.push_back(&records[i]);
    ASSERT_TRUE(log.append(rest).has_value());
    EXPECT_EQ(log.last_t(), 12u);
    EXPECT_EQ(log.size_bytes(), fs::file_size(path));
  }
  // Appended records do not pass through the replay callback; it sees only what an open finds in
  // the file.
  EXPECT_TRUE(seen.empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LogRecovery recovery;
  DurableLog log = open_ok(path, seen, &recovery);
  ASSERT_EQ(seen.size(), 12u);
  for (std::uint64_t t = 1; t <= 10; ++t) EXPECT_EQ(seen[t - 1], record_for(t)) << t;
  EXPECT_EQ(seen[10], make_record(11, 0));
  EXPECT_EQ(seen[11], make_record(12, 1 << 20));
  EXPECT_EQ(recovery.records, 12u);
  EXPECT_EQ(recovery.dropped_bytes, 0u);
  // Without dropped bytes no tail file is made and its name stays empty.
  EXPECT_EQ(recovery.saved_tail, "");
  EXPECT_EQ(log.last_t(), 12u);
  EXPECT_TRUE(append_one(log, record_for(13)).has_value());
}

TEST(DurableLog, RefusesRecordsOutOfSequenceAndKeepsWorking) {
  TempDir dir;
  std::vector<LogRecord> seen;
  DurableLog log = open_ok(dir.path() / "main.log", seen);
  const LogRecord r1 = record_for(1), r2 = record_for(2), r3 = record_for(3);
  // The group is refused as a whole. Record 1 was in sequence, yet last_t stays 0 and the next
  // group can start with record 1 again. Unlike a failed write, this refusal leaves the log open
  // for appends.
  auto skipped = log.append({&r1, &r3});
  ASSERT_FALSE(skipped.has_value());
  EXPECT_NE(skipped.error().message.find("record t 3 does not follow t 1"), std::string::npos)
      << skipped.error().message;
  EXPECT_EQ(log.last_t(), 0u);
  EXPECT_TRUE(log.append({&r1, &r2}).has_value());
  EXPECT_EQ(log.last_t(), 2u);
}

TEST(DurableLog, RefusesARecordAboveTheSizeLimit) {
  TempDir dir;
  std::vector<LogRecord> seen;
  DurableLog log = open_ok(dir.path() / "main.log", seen);
  // The payload alone is one byte above 64 MiB, so the record is too large whatever the rest of it
  // adds.
  const LogRecord big = make_record(1, (std::size_t{64} << 20) + 1);
  auto refused = append_one(log, big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("64 MiB"), std::string::npos);
  // The refused record did not use up t = 1.
  EXPECT_TRUE(append_one(log, record_for(1)).has_value());
}

TEST(DurableLog, ASecondWriterIsRefused) {
  TempDir dir;
  std::vector<LogRecord> seen;
  DurableLog log = open_ok(dir.path() / "main.log", seen);
  // Both opens happen in one process, so the exclusion has to work there too; fcntl record locks,
  // which belong to a process, would not conflict here.
  auto second = DurableLog::open(dir.path() / "main.log", collect(seen));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("is open in another writer"), std::string::npos);
}

TEST(DurableLog, TruncationAtEveryOffsetOfTheLastRecordLosesOnlyThatRecord) {
  TempDir dir;
  const fs::path base = dir.path() / "base.log";
  const std::uint64_t n = 4;
  const auto offsets = write_log(base, n);
  const std::string bytes = read_file(base);
  const std::uint64_t start = offsets[n - 1], end = offsets[n];
  ASSERT_EQ(end, bytes.size());
  // Starts one byte into record 4: a cut exactly at start would leave a whole log of three records
  // with nothing to drop.
  for (std::uint64_t cut = start + 1; cut < end; ++cut) {
    const fs::path path = dir.path() / ("cut-" + std::to_string(cut) + ".log");
    write_bytes(path, std::string_view(bytes).substr(0, cut));
    std::vector<LogRecord> seen;
    LogRecovery recovery;
    {
      DurableLog log = open_ok(path, seen, &recovery);
      ASSERT_EQ(seen.size(), n - 1) << "cut at " << cut;
      EXPECT_EQ(seen.back(), record_for(n - 1));
      EXPECT_EQ(recovery.records, n - 1);
      // A cut at start + 5, for example, leaves five bytes of record 4. Those five are dropped
      // from the log, saved in the tail file, and the log shrinks back to start.
      EXPECT_EQ(recovery.dropped_bytes, cut - start);
      ASSERT_EQ(recovery.saved_tail, path.string() + ".tail-" + std::to_string(start));
      EXPECT_EQ(read_file(recovery.saved_tail), bytes.substr(start, cut - start));
      EXPECT_EQ(fs::file_size(path), start);
      EXPECT_EQ(log.last_t(), n - 1);
      ASSERT_TRUE(append_one(log, record_for(n)).has_value()) << "cut at " << cut;
    }
    // The callback only adds, so the three records of the first open must go before the second
    // open is counted.
    seen.clear();
    DurableLog again = open_ok(path, seen, &recovery);
    ASSERT_EQ(seen.size(), n);
    EXPECT_EQ(seen.back(), record_for(n));
    // The same recovery object held cut - start before, so this also shows that an open resets it.
    EXPECT_EQ(recovery.dropped_bytes, 0u);
    // The record was appended at the cut and encoded the same way, so the file equals the
    // undamaged one byte for byte.
    EXPECT_EQ(read_file(path), bytes) << "the rewritten record differs, cut at " << cut;
  }
}

TEST(DurableLog, AFileCutInsideItsHeaderOpensEmpty) {
  TempDir dir;
  const fs::path base = dir.path() / "base.log";
  const auto offsets = write_log(base, 0);
  const std::string header = read_file(base);
  ASSERT_EQ(header.size(), offsets[0]);
  // A cut of 0 is an existing but empty file.
  for (std::size_t cut = 0; cut < header.size(); ++cut) {
    const fs::path path = dir.path() / ("h-" + std::to_string(cut) + ".log");
    write_bytes(path, std::string_view(header).substr(0, cut));
    std::vector<LogRecord> seen;
    DurableLog log = open_ok(path, seen);
    EXPECT_TRUE(seen.empty());
    // Read before the append below, so the open itself must have completed the header.
    EXPECT_EQ(read_file(path), header) << cut;
    EXPECT_TRUE(append_one(log, record_for(1)).has_value());
  }
}

TEST(DurableLog, ADamagedMiddleRecordCutsTheLogThereAndSavesTheRest) {
  TempDir dir;
  const fs::path path = dir.path() / "main.log";
  const auto offsets = write_log(path, 6);
  std::string bytes = read_file(path);
  const std::string original = bytes;
  // Record 3 starts at offsets[2]. The flipped bit changes neither the file size nor the record's
  // length field, so the damage can only be noticed from the content.
  bytes[offsets[2] + 20] ^= 0x40;  // a body byte of record 3
  write_bytes(path, bytes);
  std::vector<LogRecord> seen;
  LogRecovery recovery;
  DurableLog log = open_ok(path, seen, &recovery);
  // Records 4 to 6 are undamaged but go as well: the sequence cannot continue from 2 to 4. They
  // remain readable in the saved tail.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(recovery.dropped_bytes, bytes.size() - offsets[2]);
  EXPECT_EQ(read_file(recovery.saved_tail), bytes.substr(offsets[2]));
  EXPECT_EQ(fs::file_size(path), offsets[2]);
  EXPECT_TRUE(append_one(log, record_for(3)).has_value());
}

TEST(DurableLog, LengthsThatLieEndTheValidLog) {
  TempDir dir;
  const fs::path base = dir.path() / "base.log";
  const auto offsets = write_log(base, 3);
  const std::string bytes = read_file(base);
  struct Case {
    const char* what;
    std::uint32_t length;
  };
  // Each length is written over the length field of record 2, whose first four bytes hold it with
  // the high byte first. Records 2 and 3 carry 74 and 111 payload bytes, so 5000 points beyond the
  // end of the file.
  for (const Case c : {Case{"huge", 0xFFFFFFFFu}, Case{"over the cap", (64u << 20) + 1}, Case{"zero", 0},
                       Case{"below a body", 19}, Case{"past the end", 5000}, Case{"one more", 0}}) {
    std::string damaged = bytes;
    std::uint32_t length = c.length;
    // The 0 in the table is only the start value for this case, and the shifts below rely on it.
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise set
    // all the higher bits.
    if (std::string_view(c.what) == "one more") {
      // The true length plus one: the body runs into the next record.
      for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[offsets[1] + i]);
      ++length;
    }
    // Writes the high byte first: 5000 is 0x1388 and becomes 00 00 13 88.
    for (int i = 0; i < 4; ++i) damaged[offsets[1] + i] = static_cast<char>(length >> (24 - 8 * i));
    const fs::path path = dir.path() / (std::string(c.what) + ".log");
    write_bytes(path, damaged);
    std::vector<LogRecord> seen;
    LogRecovery recovery;
    DurableLog log = open_ok(path, seen, &recovery);
    // Record 3 is intact but unreachable, because its place follows from the length of record 2.
    EXPECT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(recovery.dropped_bytes, bytes.size() - offsets[1]) << c.what;
  }
}

TEST(DurableLog, ATailCutTwiceAtOneOffsetKeepsBothCopies) {
  TempDir dir;
  const fs::path path = dir.path() / "main.log";
  const auto offsets = write_log(path, 2);
  const std::string bytes = read_file(path);
  std::vector<LogRecord> seen;
  LogRecovery first, second;
  // Both rewrites cut record 2 short, first by one byte and then by two, so both opens drop a tail
  // that starts at offsets[1]. The first open removed record 2, which is why the file is written
  // anew before the second.
  write_bytes(path, std::string_view(bytes).substr(0, offsets[2] - 1));
  { DurableLog log = open_ok(path, seen, &first); }
  write_bytes(path, std::string_view(bytes).substr(0, offsets[2] - 2));
  { DurableLog log = open_ok(path, seen, &second); }
  EXPECT_EQ(first.saved_tail, path.string() + ".tail-" + std::to_string(offsets[1]));
  // The name is taken by then, so the second copy gets a suffix and does not overwrite the first.
  // The differing sizes below tell the copies apart.
  EXPECT_EQ(second.saved_tail, first.saved_tail + ".1");
  EXPECT_EQ(read_file(first.saved_tail).size(), offsets[2] - 1 - offsets[1]);
  EXPECT_EQ(read_file(second.saved_tail).size(), offsets[2] - 2 - offsets[1]);
}

TEST(DurableLog, RecordsMustCarryTheSequence1To2To3) {
  TempDir dir;
  const fs::path base = dir.path() / "base.log";
  const auto offsets = write_log(base, 3);
  const std::string bytes = read_file(base);
  const std::string_view all(bytes);
  // Gives record t as a view into bytes, which must outlive it. The cases join such undamaged
  // records in a wrong order, so that only the sequence is at fault.
  const auto record = [&](std::size_t t) { return all.substr(offsets[t - 1], offsets[t] - offsets[t - 1]); };
  const std::string header(all.substr(0, offsets[0]));
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"gap", header + std::string(record(1)) + std::string(record(3)), "has t 3, expected 2"},
      {"late-start", header + std::string(record(2)), "has t 2, expected 1"},
      {"repeat", header + std::string(record(1)) + std::string(record(1)), "has t 1, expected 2"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / (std::string(c.name) + ".log");
    write_bytes(path, c.content);
    std::vector<LogRecord> seen;
    auto log = DurableLog::open(path, collect(seen));
    ASSERT_FALSE(log.has_value()) << c.name;
    EXPECT_NE(log.error().message.find(c.message), std::string::npos) << log.error().message;
    EXPECT_NE(log.error().message.find(path.string()), std::string::npos) << log.error().message;
    // A break in the sequence is an error and leaves the file as it was, while a damaged record is
    // cut off and the open succeeds.
    EXPECT_EQ(read_file(path), c.content) << "a log that is not ours must not be cut";
  }
}

TEST(DurableLog, AReplayErrorFailsTheOpen) {
  TempDir dir;
  const fs::path path = dir.path() / "main.log";
  write_log(path, 3);
  // The records on disk are sound; only the callback refuses t = 2. Its text ends up in the error
  // of the open, next to the t it failed on.
  auto log = DurableLog::open(path, [](LogRecord&& r) -> std::expected<void, std::string> {
    if (r.t == 2) return std::unexpected("no such attribute");
    return {};
  });
  ASSERT_FALSE(log.has_value());
  EXPECT_NE(log.error().message.find("(t 2) could not be replayed: no such attribute"), std::string::npos)
      << log.error().message;
}

TEST(DurableLog, AFileThatIsNotALogIsRefused) {
  TempDir dir;
  const fs::path base = dir.path() / "base.log";
  write_log(base, 1);
  std::string newer = read_file(base);
  // With byte 11 set to 2 the open reports format 2. The record behind the header is left as it
  // was.
  newer[11] = 2;
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  // The short case has fewer bytes than a header but does not begin like one, so it is refused,
  // while a header cut short opens as an empty log.
  const Case cases[] = {
      {"other", "this is some other file, long enough", "is not a zetrel transaction log"},
      {"short", "ZTRLX", "is not a zetrel transaction log"},
      {"newer", newer, "has format 2; this build reads format 1"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    write_bytes(path, c.content);
    std::vector<LogRecord> seen;
    auto log = DurableLog::open(path, collect(seen));
    ASSERT_FALSE(log.has_value()) << c.name;
    EXPECT_NE(log.error().message.find(c.message), std::string::npos) << log.error().message;
    EXPECT_EQ(read_file(path), c.content);
  }
}

TEST(DurableLog, AFailedAppendRefusesEveryLaterAppend) {
  TempDir dir;
  const fs::path path = dir.path() / "main.log";
  write_log(path, 1);
  // In a child, so that the file size limit stays there: the write of a
  // record past the limit fails with EFBIG.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not run the exit handlers or flush the buffers it
  // shares with the parent by copy. The codes 10 to 14 tell the parent which step failed.
  if (child == 0) {
    std::vector<LogRecord> seen;
    auto log = DurableLog::open(path, collect(seen));
    if (!log) ::_exit(10);
    ::signal(SIGXFSZ, SIG_IGN);
    // The log is open by now and may grow by 100 bytes, which the 4096-byte payload exceeds.
    // SIGXFSZ is ignored because its default action would kill the child before the write could
    // return its error.
    const rlimit limit{fs::file_size(path) + 100, fs::file_size(path) + 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(11);
    const LogRecord big = make_record(2, 4096), small = make_record(2, 1);
    if (append_one(*log, big).has_value()) ::_exit(12);
    auto refused = append_one(*log, small);
    if (refused.has_value()) ::_exit(13);
    // The message tells a refusal caused by the earlier failure from a second write that failed by
    // itself.
    if (refused.error().message.find("refuses appends after a failed write") == std::string::npos) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  // Waiting also makes sure that the child's hold on the log has ended before the parent opens it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The torn write is cut at the next open.
  std::vector<LogRecord> seen;
  DurableLog log = open_ok(path, seen);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(append_one(log, record_for(2)).has_value());
}

int crash_rounds() {
  // Takes the number of kills from the environment. An unset variable, 0, a negative number and
  // text without a number, for which atoi gives 0, all lead to 20.
  if (const char* v = std::getenv("ZETREL_LOG_CRASH_KILLS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 20;
}

// The child: opens the log, then appends groups of 1 to 4 records of varied
// sizes forever, writing each acknowledged t (8 bytes) to `ack_fd`. No
// threads, so it is safe after fork.
[[noreturn]] void append_forever(const fs::path& path, int ack_fd, unsigned seed) {
  std::vector<LogRecord> seen;
  auto log = DurableLog::open(path, collect(seen));
  if (!log) ::_exit(3);
  std::mt19937 rng(seed);
  for (;;) {
    std::vector<LogRecord> group;
    const std::size_t count = 1 + rng() % 4;
    for (std::size_t i = 0; i < count; ++i) {
      // last_t moves only when the group is appended, so the offset i numbers the records within
      // it: after t = 7 a group of three gets 8, 9 and 10.
      const std::uint64_t t = log->last_t() + 1 + i;
      // One draw in four gives a payload of at least 400,000 bytes, which makes it likelier that a
      // kill lands inside a write. The other sizes stay below 300, so the two forms cannot be
      // confused when the record is checked.
      group.push_back(make_record(t, rng() % 4 == 0 ? 400'000 + t % 1000 : (t * 37) % 300));
    }
    std::vector<const LogRecord*> ptrs;
    for (const auto& r : group) ptrs.push_back(&r);
    if (!log->append(ptrs)) ::_exit(4);
    // One number acknowledges the whole group, because every lower t precedes it in the log.
    const std::uint64_t acked = log->last_t();
    // Eight bytes are below PIPE_BUF, so the write reaches the pipe whole or not at all. The
    // parent reads only after the kill; a full pipe would just block the child until then.
    if (::write(ack_fd, &acked, sizeof acked) != sizeof acked) ::_exit(5);
  }
}

// Accepts the size of got only if it is the large form for this t; any other size is checked
// against the small form and so fails the comparison. For t = 1234 the sizes are 400,234 and 58.
LogRecord expected_record(std::uint64_t t, const LogRecord& got) {
  // The payload size was drawn; it is one of two forms.
  return make_record(t, got.datoms.size() == 400'000 + t % 1000 ? got.datoms.size() : (t * 37) % 300);
}

TEST(DurableLogCrash, EveryAcknowledgedRecordSurvivesAKill) {
  TempDir dir;
  const fs::path path = dir.path() / "main.log";
  const int rounds = crash_rounds();
  std::mt19937 rng(4242);
  std::uint64_t acknowledged = 0;
  int torn = 0;
  for (int round = 0; round < rounds; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      append_forever(path, pipe_fds[1], static_cast<unsigned>(round));
    }
    ::close(pipe_fds[1]);
    // Waits between 2 and about 62 ms, so kills fall at different points: opening the log,
    // appending or acknowledging.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended with code 3, 4 or 5 is still waiting to be collected, so the kill above
    // succeeds on it; this check is what reports it.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status << " in round " << round;
    std::uint64_t t = 0;
    // The loop ends at end of file, which needs every write end closed: the child is dead and the
    // parent closed its own copy after the fork. With one left open the read would block.
    while (::read(pipe_fds[0], &t, sizeof t) == sizeof t) {
      ASSERT_GE(t, acknowledged) << "round " << round;
      acknowledged = t;
    }
    ::close(pipe_fds[0]);

    std::vector<LogRecord> seen;
    LogRecovery recovery;
    auto log = DurableLog::open(path, collect(seen), &recovery);
    ASSERT_TRUE(log.has_value()) << log.error().message << " in round " << round;
    // More records than acknowledged are allowed, since the kill may come after the append and
    // before its acknowledgement. Fewer are not.
    ASSERT_GE(seen.size(), acknowledged) << "an acknowledged record was lost in round " << round;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i].t, i + 1);
      ASSERT_EQ(seen[i], expected_record(i + 1, seen[i])) << "record " << i + 1 << " in round " << round;
    }
    // Whatever this open recovered counts as acknowledged from now on: the next child continues
    // after it, so it must not vanish in a later round.
    acknowledged = seen.size();
    // Only counted for the printed line. How many kills tear a record depends on timing, so no
    // number is required.
    if (recovery.dropped_bytes > 0) ++torn;
    // The log is closed before the next child opens it.
  }
  EXPECT_GT(acknowledged, 0u);
  std::printf("durable log crash test: %d kills, %llu records, %d torn tails\n", rounds,
              static_cast<unsigned long long>(acknowledged), torn);
}

}  // namespace
}  // namespace zetrel::transactor
