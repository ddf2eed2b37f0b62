#include "foundation/logger/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "foundation/logger/record.hpp"
#include "foundation/logger/sink.hpp"
#include "foundation/logger/writer.hpp"
#include "support/process.hpp"

namespace halyx::logger {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Lays out a record for fixed pairs at 2025-03-14 09:30:12.045 +0800.
class RecordTest : public ::testing::Test {
 protected:
  // The prefix shows local time with its offset, so the zone is fixed; tzset makes the C library
  // notice the change.
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  template <class... A>
  std::string record(std::string_view msg, const A&... args) {
    // Keys and values alternate in one flat list, as the callers pass them.
    std::vector<LogValue> values{toLogValue(args)...};
    LogItem item = buildItem(msg, values, 0);
    // Replaces the time of the call with 01:30:12.045 UTC, which is 09:30:12.045 at +0800 as in
    // the prefix.
    item.when = sys_days{2025y / March / 14} + 1h + 30min + 12s + 45ms;
    std::string out;
    formatRecord(item, out);
    // The one-pass layout, where it applies, must give the same bytes.
    std::string plain;
    // A false return means the short layout does not apply and its output is ignored. Otherwise it
    // must match the general layout, so the tests that use this helper compare the two as well.
    if (formatPlainRecord(item.when, msg, values, plain)) {
      EXPECT_EQ(plain, out) << msg;
    }
    return out;
  }
  static constexpr const char* kPrefix = "- 20250314_093012.045+0800: ";
};

TEST_F(RecordTest, PlaceholdersAndAttributes) {
  EXPECT_EQ(record("Received signal {{s}}", "s", "interrupt"), std::string(kPrefix) + "Received signal interrupt\n");
  EXPECT_EQ(record("left {{missing}} as is"), std::string(kPrefix) + "left {{missing}} as is\n");
  // Attributes that the message does not use are listed below it in key order, not in call order.
  EXPECT_EQ(record("pairs", "b", 2, "a", "x"), std::string(kPrefix) + "pairs\n  a: x\n  b: 2\n");
  // A last key without a value is dropped.
  EXPECT_EQ(record("odd", "a", 1, "dangling"), std::string(kPrefix) + "odd\n  a: 1\n");
  // A key that is not text ends the reading of pairs: 42 becomes the !BADKEY entry and "c" never
  // appears.
  EXPECT_EQ(record("bad", "a", 1, 42, "v", "c", 3), std::string(kPrefix) + "bad\n  !BADKEY: \n  a: 1\n");
  EXPECT_EQ(record("{{x}} and {{x}}", "x", "y"), std::string(kPrefix) + "y and y\n");
  // A placeholder whose value is not text-like consumes the attribute but stays in the message.
  int n = 5;
  EXPECT_EQ(record("ref {{p}}", "p", &n), std::string(kPrefix) + "ref {{p}}\n");
  EXPECT_EQ(record("ref", "p", &n), std::string(kPrefix) + "ref\n  p: 5\n");

  // The common records take the one-pass layout; the rest fall back to the general one.
  auto when = sys_days{2025y / March / 14};
  auto plain = [&](std::string_view msg, std::vector<LogValue> values) {
    std::string out;
    return formatPlainRecord(when, msg, values, out);
  };
  EXPECT_TRUE(plain("to {{p}} ({{n}}, {{ok}})", {toLogValue("p"), toLogValue("user_1"), toLogValue("n"), toLogValue(3),
                                               toLogValue("ok"), toLogValue(true)}));
  // An unused attribute needs a line of its own, which the one-pass layout does not write.
  EXPECT_FALSE(plain("unused", {toLogValue("a"), toLogValue(1)}));
  // The next four refusals are a line break, text outside ASCII, a value that itself holds a
  // placeholder, and a repeated key.
  EXPECT_FALSE(plain("{{a}}", {toLogValue("a"), toLogValue("two\nlines")}));
  EXPECT_FALSE(plain("{{a}}", {toLogValue("a"), toLogValue("中文")}));
  EXPECT_FALSE(plain("{{a}} {{b}}", {toLogValue("a"), toLogValue("{{b}}"), toLogValue("b"), toLogValue(1)}));
  EXPECT_FALSE(plain("{{a}}", {toLogValue("a"), toLogValue(1), toLogValue("a"), toLogValue(2)}));
  // An inserted value is expanded in turn: {{a}} becomes {{b}}, and then both turn into 1.
  EXPECT_EQ(record("{{a}} {{b}}", "a", "{{b}}", "b", 1), std::string(kPrefix) + "1 1\n");
  EXPECT_EQ(record("x {{a}}", "a", "trailing "), std::string(kPrefix) + "x trailing\n");
  // Braces that open no placeholder stay as they are, and the one after them may open one.
  EXPECT_EQ(record("{{{a}} {{ b}} {{", "a", "x"), std::string(kPrefix) + "{x {{ b}} {{\n");
  EXPECT_EQ(record("n={{n}} u={{u}}", "n", -12, "u", 7u), std::string(kPrefix) + "n=-12 u=7\n");
}

TEST_F(RecordTest, ValueConversions) {
  std::optional<Error> none;
  int* nullPtr = nullptr;
  // The float 0.1f is widened to double, which brings out its extra digits. In text a tab becomes
  // a space, the control byte and trailing white space go, and a carriage return, with or without
  // a line feed, ends a line, so "one\r\ntwo\rthree" gives a block of three lines.
  struct Case {
    std::string got, want;
  } cases[] = {
      {record("m", "v", none), "  v: <nil>\n"},
      {record("m", "v", nullPtr), "  v: <nil>\n"},
      {record("m", "v", nullptr), "  v: <nil>\n"},
      {record("m", "v", -12), "  v: -12\n"},
      {record("m", "v", uint64_t{18446744073709551615ull}), "  v: 18446744073709551615\n"},
      {record("m", "v", 1e6), "  v: 1e+06\n"},
      {record("m", "v", 0.1f), "  v: 0.10000000149011612\n"},
      {record("m", "v", std::complex<double>(1, -2.5)), "  v: (1-2.5i)\n"},
      {record("m", "v", true), "  v: true\n"},
      {record("m", "v", Addr{0xbeef}), "  v: 000000000000beef\n"},
      {record("m", "v", Error("boom")), "  v: boom\n"},
      {record("m", "v", 1500ms), "  v: 1.5s\n"},
      {record("m", "v", "tab\there\x01  \r\n"), "  v: tab here\n"},
      {record("m", "v", ""), "  v: \n"},
      {record("m", "v", "one\r\ntwo\rthree"), "  v: |\n    one\n    two\n    three\n"},
      {record("m", "v", sys_days{2025y / March / 14} + 1h + 30min + 12s + 45ms), "  v: 2025-03-14T09:30:12.045+08:00\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, std::string(kPrefix) + "m\n" + c.want);
}

// The one-pass layout checks eight bytes at a time and keeps each message's parsed form: every
// position of a word is checked, and a message changed in place is read anew.
TEST_F(RecordTest, OnePassLayoutChecksEveryByteAndRereadsChangedMessages) {
  auto when = sys_days{2025y / March / 14} + 1h + 30min + 12s + 45ms;
  for (char bad : {'\x1f', '\x7f', '\x80', '{', '\n'}) {
    for (size_t at = 0; at < 17; ++at) {
      std::string value(17, 'v');
      value[at] = bad;
      std::vector<LogValue> values{toLogValue("a"), toLogValue(value)};
      std::string out;
      EXPECT_FALSE(formatPlainRecord(when, "{{a}}", values, out)) << int(bad) << " at " << at;
      EXPECT_EQ(out, "");
      std::string msg(17, 'm');
      msg[at] = bad == '{' ? '\x01' : bad;
      EXPECT_FALSE(formatPlainRecord(when, msg, {}, out)) << int(bad) << " at " << at;
    }
  }
  std::string msg = "a {{x}} b";
  std::vector<LogValue> values{toLogValue("x"), toLogValue(1)};
  std::string out;
  ASSERT_TRUE(formatPlainRecord(when, msg, values, out));
  EXPECT_EQ(out, std::string(kPrefix) + "a 1 b\n");
  msg.replace(2, 5, "{{y}}");  // same address and length
  out.clear();
  EXPECT_FALSE(formatPlainRecord(when, msg, values, out));  // x is no longer a placeholder
  values[0] = toLogValue("y");
  ASSERT_TRUE(formatPlainRecord(when, msg, values, out));
  EXPECT_EQ(out, std::string(kPrefix) + "a 1 b\n");
  EXPECT_EQ(record("{{{x}} {x}} {{x}", "x", 2), std::string(kPrefix) + "{2 {x}} {{x}\n");
}

TEST_F(RecordTest, BytesAndMultiLineMessages) {
  EXPECT_EQ(record("key {{k}}", "k", Bytes{std::string("\x01\xab", 2)}), std::string(kPrefix) + "key 01ab\n");
  // Outside the message, bytes become a dump of 16 per row. These 18 bytes fill one row and leave
  // two for offset 0x10, padded so that the text column stays aligned.
  EXPECT_EQ(record("m", "k", Bytes{"hello, world: 0123"}),
            std::string(kPrefix) +
                "m\n  k: |\n"
                "    00000000  68 65 6c 6c 6f 2c 20 77  6f 72 6c 64 3a 20 30 31  |hello, world: 01|\n"
                "    00000010  32 33                                             |23|\n");
  // A message with a line break moves into an indented block, and the attributes follow at the
  // same indent.
  EXPECT_EQ(record("Server error: {{e}}", "e", Error("first\nsecond"), "channel", "general"),
            std::string(kPrefix) + "|\n  Server error: first\n  second\n  channel: general\n");
}

TEST_F(RecordTest, TraceAttributeChoosesTheLevel) {
  std::string one = record("m", "trace", "1");
  EXPECT_THAT(one, HasSubstr("  callstack:\n  - ("));
  // The first frame outside the logger: the fixture helper that built the record.
  EXPECT_THAT(one, HasSubstr("  callstack:\n  - (" __FILE__ ":"));
  // The argument types count the terminating zero: "trace" is char[6] and "1" is char[2].
  EXPECT_THAT(one, HasSubstr(") std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
                             "halyx::logger::(anonymous namespace)::RecordTest::record<char [6], char [2]>("));
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 3);
  EXPECT_EQ(record("m", "trace", "7"), std::string(kPrefix) + "m\n");  // text "trace" is removed either way
  // Only a text value selects a trace level; the number 1 is listed like any other attribute.
  EXPECT_EQ(record("m", "trace", 1), std::string(kPrefix) + "m\n  trace: 1\n");
}

// Collects what the log writer thread hands to the sink.
class CollectingSink : public Handler {
 public:
  bool usesBasename() const override { return true; }
  // The return value is the number of records taken; returning the full size leaves nothing over
  // for another sink.
  size_t emit(std::span<const PendingRecord> batch) override {
    std::lock_guard lk(m);
    for (const auto& r : batch) records.push_back(r);
    return batch.size();
  }
  // Guards the records while the writer thread appends; the test reads them without the lock only
  // after the flush and the removal of the sink.
  std::mutex m;
  std::vector<PendingRecord> records;
};

TEST(Logger, WriterDeliversRecordsInOrderWithCallerFrame) {
  auto sink = std::make_shared<CollectingSink>();
  installSink(sink);
  Log("first {{n}}", "n", 1, "basename", "chat");
  Log("second", "trace", "1");
  // Waits for the writer thread; without it the sink could be removed while records are still
  // queued.
  FlushLogs();
  installSink(nullptr);
  ASSERT_EQ(sink->records.size(), 2u);
  // The attribute chooses the target name and is taken out of the text.
  EXPECT_EQ(sink->records[0].basename, "chat");
  EXPECT_THAT(sink->records[0].bytes, HasSubstr(": first 1\n"));
  EXPECT_THAT(sink->records[0].bytes, ::testing::Not(HasSubstr("basename")));
  const std::string& traced = sink->records[1].bytes;
  EXPECT_THAT(traced, HasSubstr("  callstack:\n  - ("));
  EXPECT_THAT(traced, HasSubstr("logger_test.cpp:"));
  EXPECT_THAT(traced, HasSubstr(") halyx::logger::(anonymous namespace)::Logger_WriterDeliversRecordsInOrderWithCallerFrame_Test::TestBody()\n"));
  EXPECT_EQ(std::count(traced.begin(), traced.end(), '\n'), 3);  // message, callstack:, one frame
}

// The records of one handled message: held until the outermost burst closes, then written in
// order with one time stamp, the general layout included; records of other threads pass by.
TEST(Logger, ABurstHandsItsRecordsOverTogetherWithOneStamp) {
  auto sink = std::make_shared<CollectingSink>();
  installSink(sink);
  auto count = [&] {
    std::lock_guard lk(sink->m);
    return sink->records.size();
  };
  {
    Burst outer;
    Log("one {{n}}", "n", 1);
    {
      Burst inner;
      Log("two", "lines", "a\nb", "basename", "chat");
    }
    std::this_thread::sleep_for(30ms);  // longer than the writer's batch window
    std::thread([] { Log("other thread"); }).join();
    FlushLogs();  // hands over what this thread holds, too
    EXPECT_EQ(count(), 3u);
    Log("three");
  }
  FlushLogs();
  installSink(nullptr);
  ASSERT_EQ(sink->records.size(), 4u);
  EXPECT_THAT(sink->records[0].bytes, HasSubstr("other thread\n"));
  auto stamp = [](const std::string& r) { return r.substr(0, r.find(": ")); };
  EXPECT_THAT(sink->records[1].bytes, ::testing::EndsWith(": one 1\n"));
  EXPECT_THAT(sink->records[2].bytes, ::testing::EndsWith(": two\n  lines: |\n    a\n    b\n"));
  EXPECT_EQ(sink->records[2].basename, "chat");
  EXPECT_THAT(sink->records[3].bytes, ::testing::EndsWith(": three\n"));
  EXPECT_EQ(stamp(sink->records[1].bytes), stamp(sink->records[2].bytes));
  EXPECT_EQ(stamp(sink->records[1].bytes), stamp(sink->records[3].bytes));
}

// Polls for about five seconds at most (500 times 10 ms). The condition is evaluated once more at
// the end, so it must be repeatable.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, and callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  // gzread gives 0 at the end and a negative number on error. Both stop the loop, so a damaged
  // archive shows up as text that is too short.
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, n);
  gzclose(gz);
  return out;
}

TEST(RotatedHandler, RotatesAtSplitAndCompressesInTheBackground) {
  testing::TempDir dir;
  auto h = RotatedHandler::create((dir.path() / "logs").string(), 1000, 0);
  ASSERT_TRUE(h.has_value());
  std::string rec(400, 'x');
  rec.back() = '\n';
  (*h)->emit(std::vector<PendingRecord>{{"", rec}, {"", rec}});
  // Two records make 800 bytes, below the split size of 1000, so the file stays.
  EXPECT_EQ(filesIn(dir.path() / "logs"), std::vector<std::string>{"log"});
  (*h)->emit(std::vector<PendingRecord>{{"", rec}});  // brings the file to 1200 bytes: rotate
  // After rotation there is no active file until the next write, so the archive alone must remain.
  ASSERT_TRUE(waitFor([&] {
    auto names = filesIn(dir.path() / "logs");
    return names.size() == 1 && names[0].ends_with(".gz");
  }));
  std::string archive = filesIn(dir.path() / "logs")[0];
  EXPECT_THAT(archive, ::testing::MatchesRegex(R"(log\.[0-9]{8}_[0-9]{6}\.gz)"));
  // The record that crosses the limit stays whole in the old file: all 1200 bytes are in the
  // archive.
  EXPECT_EQ(gunzip(dir.path() / "logs" / archive), rec + rec + rec);
  (*h)->emit(std::vector<PendingRecord>{{" ", "next\n"}, {"audit", "other\n"}});
  (*h)->close();
  // A name of one blank goes to the default file, as an empty name does.
  EXPECT_EQ(dir.read("logs/log"), "next\n");
  EXPECT_EQ(dir.read("logs/audit"), "other\n");
}

// Archives are read by the standard tools: several compressed chunks in one file still read back
// as the whole rotated file with `gzip -d`. The compressing thread runs at the nicest priority.
TEST(RotatedHandler, ArchivesOfSeveralChunksReadBackWithGzip) {
  testing::TempDir dir;
  constexpr int64_t kSplit = 9 * 1024 * 1024;  // more than two chunks
  auto h = RotatedHandler::create((dir.path() / "logs").string(), kSplit, 0);
  ASSERT_TRUE(h.has_value());
  std::string whole;
  for (uint64_t k = 0, x = 1; static_cast<int64_t>(whole.size()) < kSplit; ++k) {
    x = x * 6364136223846793005u + 1442695040888963407u;  // varied text, so chunks differ
    whole += "- record " + std::to_string(k) + " value " + std::to_string(x >> 20) + "\n";
  }
  (*h)->emit(std::vector<PendingRecord>{{"", whole}});
  ASSERT_TRUE(waitFor([&] {
    auto names = filesIn(dir.path() / "logs");
    return names.size() == 1 && names[0].ends_with(".gz");
  }));
  fs::path archive = dir.path() / "logs" / filesIn(dir.path() / "logs")[0];
  std::string command = "gzip -dc '" + archive.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string read;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) read.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(read.size(), whole.size());
  EXPECT_TRUE(read == whole);

  int nice = -100;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (testing::readFile(task.path() / "comm") != "log-gzip\n") continue;
    // Field 19 of stat is the nice value; the command name before it is in parentheses.
    std::string stat = testing::readFile(task.path() / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int k = 3; k <= 19 && fields >> field; ++k) {}
    nice = std::stoi(field);
  }
  EXPECT_EQ(nice, 19);
  (*h)->close();
}

// The error reporter may close the sink from the housekeeping thread while the writer thread is
// writing to it: no record may then reach a closed descriptor, or one already reused.
TEST(RotatedHandler, ACloseFromAnotherThreadWhileWritingLosesNoDescriptor) {
  testing::TempDir dir;
  for (int round = 0; round < 100; ++round) {
    auto h = RotatedHandler::create((dir.path() / "logs").string(), 1 << 20, 0);
    ASSERT_TRUE(h.has_value());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::vector<PendingRecord> batch(50, PendingRecord{"", "record\n"});
      while (!stop) (*h)->emit(batch);
    });
    // Gives the writer time to be in the middle of its writes when the close comes.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    (*h)->close();
    // The lowest free descriptor: the one the log file had, if nothing else took it.
    std::string other = (dir.path() / "other").string();
    int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Leaves time for a late write to land in the new file, which must still be empty at the end
    // of the round.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    stop = true;
    writer.join();
    ::close(fd);
    ASSERT_EQ(dir.read("other"), "") << "round " << round;
  }
}

TEST(RotatedHandler, KeepBoundsTheArchives) {
  testing::TempDir dir;
  // A record such as "record 0.\n" has exactly 10 bytes, so reaching the split size is enough to
  // rotate after each emit.
  auto h = RotatedHandler::create(dir.path().string(), 10, 3);
  ASSERT_TRUE(h.has_value());
  for (int i = 0; i < 5; ++i) (*h)->emit(std::vector<PendingRecord>{{"", "record " + std::to_string(i) + ".\n"}});
  auto archives = [&] {
    std::vector<std::string> gz;
    for (const auto& n : filesIn(dir.path()))
      if (n.ends_with(".gz")) gz.push_back(n);
    return gz;
  };
  // Five rotations (several within one second, none overwriting another): the two newest stay.
  // The housekeeper works in the background, so the listing passes through other states first:
  // wait for the one it must end in.
  auto keptTexts = [&] {
    std::vector<std::string> texts;
    for (const auto& name : archives()) texts.push_back(gunzip(dir.path() / name));
    return texts;
  };
  // Asking for exactly two files also rules out an active log or an archive still waiting for
  // compression.
  ASSERT_TRUE(waitFor([&] {
    return filesIn(dir.path()).size() == 2 && keptTexts() == std::vector<std::string>{"record 3.\n", "record 4.\n"};
  })) << ::testing::PrintToString(filesIn(dir.path())) << ::testing::PrintToString(keptTexts());
  (*h)->close();
  EXPECT_EQ(keptTexts(), (std::vector<std::string>{"record 3.\n", "record 4.\n"}));
}

TEST(InitLogging, UnwritableDirectoryFallsBackOrFails) {
  // Nobody may create directories under /sys, not even root.
  LogConfig quiet{.path = "/sys/halyx-logs", .debug = false, .trace = 9};
  // Without debug, a directory that cannot be created is no failure: logging goes to standard
  // error instead.
  EXPECT_TRUE(InitLogging(&quiet).has_value());
  EXPECT_FALSE(currentSink()->usesBasename());  // the standard-error sink
  // The requested level of 9 ends up as 2.
  EXPECT_EQ(defaultTraceLevel(), 2);

  // With debug set, the same path is reported as an error and there is no fallback.
  LogConfig strict{.path = "/sys/halyx-logs", .debug = true};
  auto st = InitLogging(&strict);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().isPermission()) << st.error().message();
  // Both settings are shared by the process and would otherwise leak into later tests.
  setDefaultTraceLevel(0);
  installSink(nullptr);
}

TEST(InitLogging, WritableDirectoryGetsARotatingSinkAndAnAbsolutePath) {
  testing::TempDir dir;
  auto cwd = fs::current_path();
  // The relative path in the configuration is resolved against this directory.
  fs::current_path(dir.path());
  LogConfig cfg{.path = "sub/logs"};
  auto st = InitLogging(&cfg);
  // Goes back before the first ASSERT, which would leave the function early with the working
  // directory still changed.
  fs::current_path(cwd);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // InitLogging writes the absolute path back into the caller's configuration.
  EXPECT_EQ(cfg.path, (dir.path() / "sub/logs").string());
  Log("into the file {{n}}", "n", 7);
  FlushLogs();
  installSink(nullptr);
  EXPECT_THAT(dir.read("sub/logs/log"), HasSubstr("into the file 7\n"));
  for (const auto& n : filesIn(dir.path() / "sub/logs")) EXPECT_FALSE(n.starts_with(".vesk_permission_"));
}

TEST(RotatedHandler, PermissionErrorMovesLoggingUnderTmpdir) {
  testing::TempDir logs, tmp;
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may not survive the setenv that follows.
  std::string saved = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  installSink(*RotatedHandler::create(logs.path().string(), 0, 0));

  ::testing::internal::CaptureStderr();
  // Nobody may create files under /sys: the record is dropped and reported. Both records go
  // out in one batch, so the second is written by the sink that replaces the first.
  {
    // The parent of the root is the root itself, so surplus ".." parts do no harm and the name
    // ends at /sys/halyx-log.
    std::vector<PendingRecord> batch{{"../../../../../../../../sys/halyx-log", "- lost\n"}, {"", "- kept\n"}};
    // Holding the old sink keeps it alive while its own emit replaces it, and allows the
    // comparison below.
    auto sink = currentSink();
    size_t taken = sink->emit(batch);
    // The failed record counts as taken, so it is not tried again; only the second goes to the new
    // sink.
    EXPECT_EQ(taken, 1u);
    EXPECT_NE(currentSink(), sink);
    currentSink()->emit(std::span(batch).subspan(taken));
  }
  // Takes the usual way through the writer thread, which must also end at the replacement.
  Log("after");
  FlushLogs();
  std::string err = ::testing::internal::GetCapturedStderr();
  installSink(nullptr);
  if (oldTmp) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");

  EXPECT_THAT(err, HasSubstr("ERROR: vesk: open /sys/halyx-log: Permission denied\n"));
  EXPECT_THAT(tmp.read("log"), HasSubstr("- kept\n"));
  EXPECT_THAT(tmp.read("log"), HasSubstr(": after\n"));
  EXPECT_THAT(tmp.read("log"), ::testing::Not(HasSubstr("lost")));
}

}  // namespace
}  // namespace halyx::logger
