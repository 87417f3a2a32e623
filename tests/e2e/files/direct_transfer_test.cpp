// Direct transfers with the agent as the responder, driven by the manager
// library as the requester: fetch (333/335/336/339) and upload (334/335/339)
// of file contents that stress the framing, from a logged-in remote manager
// and from the local manager; odd chunk sequences; the atomic receive; the
// login gate; the refusals.
#include "tests/e2e/files/files_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "manager/files.h"
#include "manager/transfer.h"
#include "manager/wire.h"

namespace files_e2e {
namespace {

enum class Party { remote, local };

struct DataCase {
    const char* what;
    std::string data;
    uint32_t number;  // the session number: it decides the data per chunk
};
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.what; }

// 4242 and 4243 have four digits: 1311 bytes of data per chunk.
const size_t Chunk4 = 1320 - 4 - 5;

std::vector<DataCase> data_cases() {
    std::string zeros(4000, '\0');
    zeros.replace(1000, 600, random_bytes(600, 7));
    return {
        {"random", random_bytes(100000, 1), 4242},
        {"zero_bytes", zeros, 4242},
        {"exact_multiple_of_a_chunk", random_bytes(3 * Chunk4, 2), 4242},
        {"one_byte", "x", 4242},
        // The agent reads its file 64 KiB at a time: the last read is short.
        {"not_a_multiple_of_the_read_size", random_bytes(3 * 65536 + 17, 5), 4242},
        // Many passes' worth of the pump's per-connection budget, so it yields, pauses and resumes.
        {"three_mib", random_bytes(3 << 20, 3), 4242},
    };
}

class DirectTransfer : public FilesE2E, public ::testing::WithParamInterface<std::tuple<Party, DataCase>> {
protected:
    std::unique_ptr<Session> session() {
        return std::get<0>(GetParam()) == Party::remote ? logged_in() : local_manager();
    }
};

TEST_P(DirectTransfer, FetchAndUploadCarryEveryByte) {
    const DataCase& c = std::get<1>(GetParam());
    std::unique_ptr<Session> s = session();
    ASSERT_TRUE(s);
    put_device_file("/tmp/source.bin", c.data);

    std::string got;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    TransferOptions o;
    o.number = c.number;
    o.progress = [&](uint64_t done, uint64_t size) { calls.emplace_back(done, size); };
    Result<TransferStats> f =
        fetch(*s, "/tmp/source.bin", [&](std::string_view d) -> Status { got.append(d); return Ok{}; }, o);
    ASSERT_TRUE(f.ok()) << f.error().text;
    EXPECT_EQ(f->bytes, c.data.size());
    EXPECT_TRUE(got == c.data) << "fetched " << got.size() << " bytes, not the file's " << c.data.size();
    // One call when the size is known, then one per chunk: the agent fills
    // every chunk and sends no empty one after the last.
    size_t capacity = chunk_capacity(c.number);
    ASSERT_EQ(calls.size(), 1 + (c.data.size() + capacity - 1) / capacity);
    EXPECT_EQ(calls.front(), std::make_pair(uint64_t{0}, uint64_t{c.data.size()}));
    for (size_t i = 1; i < calls.size(); ++i)
        ASSERT_EQ(calls[i].first, std::min<uint64_t>(i * capacity, c.data.size())) << "chunk " << i;
    Collect quiet;
    quiet.quiet = 300ms;
    for (const Message& m : s->collect(quiet).messages) EXPECT_NE(m.tag, 339) << "a chunk after the last";

    o.number = c.number + 1;
    calls.clear();
    size_t at = 0;
    auto source = [&](char* out, size_t max) -> Result<size_t> {
        size_t n = std::min(max, c.data.size() - at);
        std::memcpy(out, c.data.data() + at, n);
        at += n;
        return n;
    };
    Result<TransferStats> u = upload(*s, "/tmp/target.bin", static_cast<uint32_t>(c.data.size()), source, o);
    ASSERT_TRUE(u.ok()) << u.error().text;
    EXPECT_EQ(u->bytes, c.data.size());
    EXPECT_EQ(calls.back(), std::make_pair(uint64_t{c.data.size()}, uint64_t{c.data.size()}));
    std::string stored = device_file("/tmp/target.bin");
    EXPECT_TRUE(stored == c.data) << "stored " << stored.size() << " bytes, not " << c.data.size();
    EXPECT_TRUE(temp_files_of("/tmp/target.bin").empty());
}

INSTANTIATE_TEST_SUITE_P(Contents, DirectTransfer,
                         ::testing::Combine(::testing::Values(Party::remote, Party::local),
                                            ::testing::ValuesIn(data_cases())),
                         [](const ::testing::TestParamInfo<std::tuple<Party, DataCase>>& i) {
                             return std::string(std::get<0>(i.param) == Party::remote ? "remote_" : "local_") +
                                    std::get<1>(i.param).what;
                         });

// Raw chunk sequences of an upload announcing 1000 bytes.
struct ChunkCase {
    const char* what;
    std::vector<size_t> chunks;  // data bytes of each chunk, sent in order
    std::optional<size_t> stored;  // bytes in the file afterwards; none: a failed write
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.what; }

class UploadChunks : public FilesE2E, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(UploadChunks, StoreWhatTheAgentCompletes) {
    const ChunkCase& c = GetParam();
    std::unique_ptr<Session> s = logged_in();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send(334, "777 1000 \"/tmp/chunks.bin\"").ok());
    Result<Message> accept = s->receive(5000ms);
    while (accept && accept->tag == 98) accept = s->receive(5000ms);
    ASSERT_TRUE(accept.ok()) << accept.error().text;
    ASSERT_EQ(accept->tag, 335);
    EXPECT_EQ(accept->payload, "777 1000");

    std::string sent;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        std::string d = random_bytes(c.chunks[i], 10 + static_cast<uint32_t>(i));
        sent += d;
        ASSERT_TRUE(send_chunk(*s, 777, d).ok());
    }
    // The listing is answered after every chunk before it has been handled.
    std::vector<Message> failures;
    ASSERT_TRUE(s->flush().ok());
    Result<Listing> l = list_dir(*s, "/tmp");
    ASSERT_TRUE(l.ok()) << l.error().text;
    Collect quiet;
    quiet.quiet = 200ms;
    for (Message& m : s->collect(quiet).messages)
        if (m.tag == 330) failures.push_back(m);
    if (c.stored) {
        EXPECT_TRUE(failures.empty()) << failures[0].payload;
        EXPECT_TRUE(device_file("/tmp/chunks.bin") == sent.substr(0, *c.stored));
    } else {
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].payload,
                  "777 fail to write file, please check if the disk space or the network connection");
        EXPECT_EQ(device_file("/tmp/chunks.bin"), "<absent>");
    }
    EXPECT_TRUE(temp_files_of("/tmp/chunks.bin").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, UploadChunks,
    ::testing::Values(ChunkCase{"exact", {1000}, 1000},
                      // Completes with the chunk that reaches the size, written whole; the
                      // chunk after it finds no session.
                      ChunkCase{"more_than_announced", {600, 600, 100}, 1200},
                      ChunkCase{"empty_chunk", {300, 0}, std::nullopt}),
    [](const ::testing::TestParamInfo<ChunkCase>& i) { return i.param.what; });

// An upload that does not complete leaves the file it would replace as it was.
enum class Abort { close_connection, report_failure };

class AbortedUpload : public FilesE2E, public ::testing::WithParamInterface<Abort> {};

TEST_P(AbortedUpload, LeavesTheOldFileIntact) {
    put_device_file("/tmp/keep.txt", "the old content\n");
    std::unique_ptr<Session> s = logged_in();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send(334, "55 100000 \"/tmp/keep.txt\"").ok());
    Result<Message> accept = s->receive(5000ms);
    while (accept && accept->tag == 98) accept = s->receive(5000ms);
    ASSERT_TRUE(accept.ok() && accept->tag == 335);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_chunk(*s, 55, random_bytes(1000, 20 + i)).ok());
    ASSERT_TRUE(s->flush().ok());
    ASSERT_TRUE(list_dir(*s, "/tmp").ok());  // every chunk has been written by now
    EXPECT_EQ(temp_files_of("/tmp/keep.txt").size(), 1u) << "the data go to a temporary file";

    if (GetParam() == Abort::close_connection)
        s->close();
    else
        ASSERT_TRUE(s->send(330, "55 transfer cancelled /tmp/keep.txt").ok());
    EXPECT_TRUE(temp_files_gone("/tmp/keep.txt"));
    EXPECT_EQ(device_file("/tmp/keep.txt"), "the old content\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, AbortedUpload, ::testing::Values(Abort::close_connection, Abort::report_failure),
                         [](const ::testing::TestParamInfo<Abort>& i) {
                             return i.param == Abort::close_connection ? "close" : "report";
                         });

// A connection that has only done the key agreement can neither read nor
// write files: 333 and 334 get no answer and change nothing.
TEST_F(FilesE2E, TransfersNeedALogin) {
    put_device_file("/tmp/secret.txt", "not for strangers");
    std::unique_ptr<Session> s = unauthenticated();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send(333, "5 0 \"/tmp/secret.txt\"").ok());
    ASSERT_TRUE(s->send(336, "5").ok());
    ASSERT_TRUE(s->send(334, "6 10 \"/tmp/planted.txt\"").ok());
    ASSERT_TRUE(send_chunk(*s, 6, "0123456789").ok());
    ASSERT_TRUE(s->flush().ok());
    Collect quiet;
    quiet.quiet = 1500ms;
    Replies r = s->collect(quiet);
    EXPECT_EQ(r.end, Replies::End::quiet);
    for (const Message& m : r.messages)
        if (m.tag != 98) ADD_FAILURE() << "tag " << m.tag << " " << printable(m.payload);
    EXPECT_EQ(device_file("/tmp/planted.txt"), "<absent>");
    EXPECT_TRUE(temp_files_of("/tmp/planted.txt").empty());

    // The same connection, once logged in, may.
    ASSERT_TRUE(s->login("admin", "ovek").ok());
    std::string got;
    Result<TransferStats> f =
        fetch(*s, "/tmp/secret.txt", [&](std::string_view d) -> Status { got.append(d); return Ok{}; });
    ASSERT_TRUE(f.ok()) << f.error().text;
    EXPECT_EQ(got, "not for strangers");
}

// Refusals: the agent's reason texts, or the library's before anything is sent.
struct RefusalCase {
    const char* what;
    bool upload;
    std::string path;
    uint32_t size;  // upload only
    Errc code;
    std::string text;  // "" when any text will do
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class Refusals : public FilesE2E, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ReportTheReason) {
    const RefusalCase& c = GetParam();
    put_device_file("/tmp/empty.txt", "");
    std::unique_ptr<Session> s = logged_in();
    ASSERT_TRUE(s);
    auto sink = [](std::string_view) -> Status { return Ok{}; };
    auto source = [](char* out, size_t max) -> Result<size_t> {
        std::memset(out, 'a', max);
        return max;
    };
    Result<TransferStats> r = c.upload ? upload(*s, c.path, c.size, source) : fetch(*s, c.path, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code) << errc_name(r.error().code) << ": " << r.error().text;
    if (!c.text.empty()) {
        EXPECT_EQ(r.error().text, c.text);
    }
    // The session goes on.
    EXPECT_TRUE(list_dir(*s, "/tmp").ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"fetch_missing", false, "/tmp/missing", 0, Errc::refused, "fail to open file /tmp/missing"},
        RefusalCase{"fetch_directory", false, "/tmp/", 0, Errc::refused, "fail to open file /tmp"},
        RefusalCase{"upload_into_missing_directory", true, "/nodir/x", 10, Errc::refused,
                    "fail to open file /nodir/x"},
        RefusalCase{"upload_empty", true, "/tmp/x", 0, Errc::invalid_argument, ""},
        RefusalCase{"path_too_long", false, "/tmp/" + std::string(251, 'a'), 0, Errc::invalid_argument, ""},
        RefusalCase{"quote_in_path", true, "/tmp/a\"b", 10, Errc::invalid_argument, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return i.param.what; });

// The agent never sends an empty file; its "empty file" answer is a fetch of 0 bytes.
TEST_F(FilesE2E, FetchOfAnEmptyFileGivesNoData) {
    put_device_file("/tmp/empty.txt", "");
    std::unique_ptr<Session> s = logged_in();
    ASSERT_TRUE(s);
    bool called = false;
    Result<TransferStats> r = fetch(*s, "/tmp/empty.txt", [&](std::string_view) -> Status {
        called = true;
        return Ok{};
    });
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->bytes, 0u);
    EXPECT_FALSE(called);
}

// fetch_file replaces the local file only when the fetch completes.
TEST_F(FilesE2E, FetchFileKeepsTheLocalFileOnFailure) {
    std::string local = agent_.dir() + "/local.bin";
    write_host(local, "local content");
    std::unique_ptr<Session> s = logged_in();
    ASSERT_TRUE(s);
    Result<TransferStats> missing = fetch_file(*s, "/tmp/missing", local);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(read_host(local), "local content");
    EXPECT_TRUE(names_with_prefix(agent_.dir(), ".local.bin.").empty());

    std::string data = random_bytes(50000, 4);
    put_device_file("/tmp/remote.bin", data);
    Result<TransferStats> ok = fetch_file(*s, "/tmp/remote.bin", local);
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_TRUE(read_host(local) == data);
    EXPECT_TRUE(names_with_prefix(agent_.dir(), ".local.bin.").empty());
}

// Local files of several MiB, of a size that is a multiple of none of the
// pieces on the way (chunks, the agent's reads, the local reads and writes,
// the step of the local write-back), go both ways byte for byte.
TEST_F(FilesE2E, FetchFileAndUploadFileCarrySeveralMiB) {
    const std::string data = random_bytes((9 << 20) + 4321, 6);
    std::unique_ptr<Session> s = logged_in();
    ASSERT_TRUE(s);
    const std::string up = agent_.dir() + "/up.bin";
    write_host(up, data);
    Result<TransferStats> u = upload_file(*s, up, "/tmp/big.bin");
    ASSERT_TRUE(u.ok()) << u.error().text;
    EXPECT_EQ(u->bytes, data.size());
    EXPECT_TRUE(device_file("/tmp/big.bin") == data);

    const std::string down = agent_.dir() + "/down.bin";
    Result<TransferStats> f = fetch_file(*s, "/tmp/big.bin", down);
    ASSERT_TRUE(f.ok()) << f.error().text;
    EXPECT_EQ(f->bytes, data.size());
    EXPECT_TRUE(read_host(down) == data);
    EXPECT_TRUE(names_with_prefix(agent_.dir(), ".down.bin.").empty());
}

// While one manager fetches a large file at full speed, another one's short
// request is answered within milliseconds, not after the pump's next second
// of work: the pump yields to the loop after its budget per pass.
TEST_F(FilesE2E, OtherManagersAreServedDuringAFullSpeedFetch) {
    const std::string big = dev("/tmp/big.bin");
    {
        write_host(big, "");
        ASSERT_EQ(truncate(big.c_str(), 192 << 20), 0);  // sparse: read at memory speed
    }
    std::unique_ptr<Session> fetcher = logged_in(), other = logged_in();
    ASSERT_TRUE(fetcher && other);
    std::atomic<bool> started{false}, finished{false};
    std::vector<double> during;  // reply times of the requests answered while the fetch ran, ms
    std::thread probe([&] {
        while (!started && !finished) std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 20 && !finished; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            if (!other->send(430, "")) return;
            for (;;) {
                Result<Message> m = other->receive(10000ms);
                if (!m) return;
                if (m->tag == 431) break;
            }
            if (!finished)
                during.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            std::this_thread::sleep_for(5ms);
        }
    });
    uint64_t bytes = 0;
    Result<TransferStats> r = fetch(*fetcher, "/tmp/big.bin", [&](std::string_view chunk) -> Status {
        bytes += chunk.size();
        started = true;
        return Ok{};
    });
    finished = true;
    probe.join();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(bytes, uint64_t{192} << 20);
    ASSERT_GE(during.size(), 3u) << "the other manager was hardly answered while the fetch ran";
    // A few milliseconds are the aim; the bound leaves room for a loaded machine and sanitizers.
    EXPECT_LT(*std::max_element(during.begin(), during.end()), 250.0);
}

}  // namespace
}  // namespace files_e2e
