// The message sequences of a transfer, end to end inside one process: the
// local manager, the requesting agent's connection to the endpoint and the
// endpoint's connection back, or an endpoint played byte by byte.
#include <cstdlib>
#include <filesystem>

#include "core/loop.h"
#include "files/qrftp.h"
#include "files_fixture.h"

namespace filestest {
namespace {

using core::CONN_LOGGED_IN;
using core::CONN_PROXY;
using core::CONN_REMOTE;

// The first session number this agent draws (the fixture seeds rand with 7).
uint32_t first_number() {
    // Seeding with 7 replays the fixture's sequence so its first value can be read, and the second
    // srand rewinds it so that the session under test draws the same value. Without the rewind
    // each expected session number would be wrong.
    std::srand(7);
    auto n = static_cast<uint32_t>(std::rand()) + 1;
    std::srand(7);
    return n;
}

// Data bytes per chunk: 1320 less the header and the "NUMBER " prefix.
size_t chunk_payload(uint32_t number) { return 1320 - 4 - std::to_string(number).size() - 1; }

// A size in bytes cannot be fixed ahead for the chunks kind, because the data per frame shrinks
// with each digit of the session number; make() works it out once the number is known.
struct Content {
    const char* name;
    enum Kind { random, zeros, chunks } kind;
    size_t size;  // bytes, or whole chunks for kind chunks
};

// The number matters only for the chunks kind. With number 41 a chunk holds 1320 - 4 - 2 - 1 =
// 1313 bytes, so a size of 3 gives 3939 bytes and a last frame that is completely full.
std::string make(const Content& c, uint32_t number) {
    switch (c.kind) {
        case Content::random: return random_bytes(c.size, 11);
        case Content::zeros: return std::string(c.size, '\0');
        case Content::chunks: return random_bytes(c.size * chunk_payload(number), 12);
    }
    // Reached only for a kind outside the enumerators; it keeps a value returned on each path.
    return {};
}

// The rows cover a long transfer with a short last chunk, a single short chunk, data that string
// handling would cut at its first zero, and a length that leaves no remainder and so would expose
// an extra empty frame.
const Content Contents[] = {
    {"random", Content::random, 100000},
    {"one_byte", Content::random, 1},
    {"zero_bytes", Content::zeros, 20000},
    {"exact_multiple_of_chunk", Content::chunks, 3},
};

// The name becomes part of the test's name, so each row needs a unique one made of letters, digits
// and underscores.
std::string content_name(const ::testing::TestParamInfo<Content>& info) { return info.param.name; }

// Progress replies "NAME NUMBER STATE SIZE DONE "PATH"", one per chunk.
std::vector<std::string> expected_progress(const std::string& name, uint32_t number, size_t size, const char* path,
                                           int state, int last_state) {
    // The running total is clamped to the size, and only the line that reaches it carries
    // last_state. For number 41 and 3000 bytes the totals are 1313, 2626 and 3000. A size of 0
    // gives no lines at all.
    std::vector<std::string> out;
    size_t step = chunk_payload(number);
    for (size_t done = 0; done < size;) {
        done = std::min(done + step, size);
        out.push_back(name + " " + std::to_string(number) + " " + std::to_string(done == size ? last_state : state) +
                      " " + std::to_string(size) + " " + std::to_string(done) + " \"" + path + "\"");
    }
    return out;
}

// Both ends of the link run in this process, so files::FList holds the sessions of both, and an
// empty list at the end of a test speaks for the two sides together.
class Sequence : public FilesTest, public ::testing::WithParamInterface<Content> {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        manager_conn_ = connect(&manager_, "MNGR", CONN_PROXY);
        // The requester's connection to the endpoint is a bare secure channel on
        // its side; a manager has logged in through it on the endpoint's side.
        link(&to_endpoint_, "10.0.0.2", CONN_REMOTE, &to_requester_, "10.0.0.1", CONN_LOGGED_IN);
        // Fetch and send both write into /dst, so it has to exist before either command is driven.
        std::filesystem::create_directories(host("/dst"));
    }

    Peer manager_;
    core::Connection* manager_conn_ = nullptr;
    core::Connection* to_endpoint_ = nullptr;
    core::Connection* to_requester_ = nullptr;
};

TEST_P(Sequence, FetchCopiesTheEndpointFileAndReportsEachChunkToTheManager) {
    // This must come before the command is driven, since it rewinds the generator the session
    // number is drawn from, and make() needs the number for the chunks kind.
    uint32_t number = first_number();
    std::string data = make(GetParam(), number);
    put_file("/src/data.bin", data);

    manager_.send(331, "10.0.0.2 /src data.bin /dst");
    drive();

    EXPECT_TRUE(same_bytes(get_file("/dst/data.bin"), data));
    auto frames = manager_.take();
    ASSERT_FALSE(frames.empty());
    // State 4 is reported while bytes remain and 6 with the final chunk, so the one-byte file
    // yields a single reply that already says 6.
    EXPECT_EQ(payloads(frames, 331), expected_progress("10.0.0.2", number, data.size(), "/dst/data.bin", 4, 6));
    EXPECT_EQ(frames.back().tag, 338);
    EXPECT_EQ(frames.back().payload, "10.0.0.2 \"/dst/data.bin\"");
    // One frame more than the progress replies leaves room for the closing 338 only; a stray frame
    // of another tag fails here.
    EXPECT_EQ(frames.size(), payloads(frames, 331).size() + 1);
    EXPECT_EQ(files::FList, nullptr) << "both ends' sessions end with the last chunk";
    EXPECT_EQ(dir_names("/dst"), std::vector<std::string>{"data.bin"}) << "no temporary file is left";
}

TEST_P(Sequence, SendDeliversTheDeviceFileAndReportsSendingStateToTheEnd) {
    uint32_t number = first_number();
    std::string data = make(GetParam(), number);
    put_file("/src/data.bin", data);

    // The argument order is the same as for 331, remote directory first and local directory last,
    // so /src and /dst trade places while the file still travels from /src to /dst.
    manager_.send(332, "10.0.0.2 /dst data.bin /src");
    drive();

    EXPECT_TRUE(same_bytes(get_file("/dst/data.bin"), data));
    auto frames = manager_.take();
    ASSERT_FALSE(frames.empty());
    // Unlike a fetch, the state stays 5 on the last chunk too, and the path reported is the local
    // source.
    EXPECT_EQ(payloads(frames, 332), expected_progress("10.0.0.2", number, data.size(), "/src/data.bin", 5, 5));
    EXPECT_EQ(frames.back().tag, 337);
    EXPECT_EQ(frames.back().payload, "10.0.0.2 \"/src/data.bin\"");
    EXPECT_EQ(frames.size(), payloads(frames, 332).size() + 1);
    EXPECT_EQ(files::FList, nullptr);
}

TEST_P(Sequence, DirectFetchAnswersTheLengthAndPumpsAfterTheGrant) {
    // The asker chooses the number itself here, so the generator plays no part and any chunk size
    // follows from the two digits of 41.
    std::string data = make(GetParam(), 41);
    put_file("/src/data.bin", data);
    Peer asker;
    connect(&asker, "10.0.0.9", CONN_LOGGED_IN);

    asker.send(333, "41 0 \"/src/data.bin\"");
    drive();
    auto frames = asker.take();
    // Comparing the whole list shows that the length is the only answer so far: no data may leave
    // before the 336 below.
    ASSERT_EQ(tags_and_texts(frames), std::vector<std::string>{"335 41 " + std::to_string(data.size())});

    asker.send(336, "41");
    drive();
    frames = asker.take();
    std::vector<Frame> others;
    EXPECT_TRUE(same_bytes(chunk_data(frames, &others), data));
    EXPECT_TRUE(others.empty()) << "a direct request gets no progress or completion replies";
    for (const Frame& f : frames) {
        EXPECT_LE(f.payload.size() + 4, 1320u);
        EXPECT_EQ(f.payload.rfind("41 ", 0), 0u);
    }
    // The division rounds up. 100000 bytes at 1313 each make 77 frames, the last with 212 bytes;
    // 3939 bytes make exactly 3, where an empty closing frame would count 4.
    EXPECT_EQ(frames.size(), (data.size() + chunk_payload(41) - 1) / chunk_payload(41)) << "no empty last frame";
    EXPECT_TRUE(manager_.take().empty());
    EXPECT_EQ(files::FList, nullptr);
}

TEST_P(Sequence, DirectUploadWritesTheAnnouncedBytes) {
    std::string data = make(GetParam(), 42);
    Peer uploader;
    connect(&uploader, "10.0.0.9", CONN_LOGGED_IN);

    uploader.send(334, "42 " + std::to_string(data.size()) + " \"/up/data.bin\"");
    // The directory is made before drive() lets the loop handle the request, so it is there when
    // the upload is opened.
    std::filesystem::create_directories(host("/up"));
    drive();
    ASSERT_EQ(tags_and_texts(uploader.take()), std::vector<std::string>{"335 42 " + std::to_string(data.size())});

    // substr shortens the last piece by itself. No closing frame follows: the receiver has to
    // recognise the end from the length announced in the 334.
    for (size_t off = 0; off < data.size(); off += chunk_payload(42))
        uploader.send(339, "42 " + data.substr(off, chunk_payload(42)));
    drive();

    EXPECT_TRUE(same_bytes(get_file("/up/data.bin"), data));
    EXPECT_TRUE(uploader.take().empty()) << "the session ends silently";
    EXPECT_EQ(files::FList, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Contents, Sequence, ::testing::ValuesIn(Contents), content_name);

// The count of bytes received is 64-bit: the chunk that passes an announced
// size near 4 GiB completes the transfer instead of wrapping the count.
TEST_F(FilesTest, ByteCountDoesNotWrapNearFourGiB) {
    Peer uploader;
    connect(&uploader, "10.0.0.9", CONN_LOGGED_IN);
    std::filesystem::create_directories(host("/up"));
    uploader.send(334, "43 4294967295 \"/up/huge.bin\"");
    drive();
    ASSERT_EQ(tags_and_texts(uploader.take()), std::vector<std::string>{"335 43 4294967295"});
    ASSERT_NE(files::FList, nullptr);
    // As if 4 GiB less 100 bytes had come already.
    files::FList->data->done = 4294967295u - 100;
    uploader.send(339, "43 " + std::string(200, 'z'));
    drive();
    EXPECT_EQ(files::FList, nullptr) << "the session completed";
    EXPECT_EQ(get_file("/up/huge.bin"), std::string(200, 'z'));
}

class Transfer : public FilesTest {};

TEST_F(Transfer, MultiTargetUploadStartsAfterEveryTargetAcceptedAndSendsThemTheSameFrames) {
    Peer manager, t1, t2;
    connect(&manager, "MNGR", CONN_PROXY);
    connect(&t1, "10.0.0.3", CONN_REMOTE);
    connect(&t2, "10.0.0.4", CONN_LOGGED_IN);
    std::string data = random_bytes(30000, 5);
    put_file("/src/f.bin", data);
    uint32_t number = first_number();
    std::string n = std::to_string(number);

    // Targets are collected one per 121, and the 122 then starts one session for those gathered.
    manager.send(121, "10.0.0.3");
    manager.send(121, "10.0.0.4");
    manager.send(121, "nobody");  // unknown names are ignored
    // The backslashed directory must arrive as /in/f.bin in both requests, and the quoted text
    // comes back unchanged in the closing 123.
    manager.send(122, "\\in\\ f.bin /src \"nightly build\"");
    drive();
    std::string request = "334 " + n + " 30000 \"/in/f.bin\"";
    EXPECT_EQ(tags_and_texts(t1.take()), std::vector<std::string>{request});
    EXPECT_EQ(tags_and_texts(t2.take()), std::vector<std::string>{request});

    t1.send(335, n + " 30000");
    drive();
    EXPECT_TRUE(t1.take().empty()) << "nothing moves before the last target has accepted";
    EXPECT_TRUE(manager.take().empty());

    t2.send(335, n + " 30000");
    drive();
    auto f1 = t1.take();
    auto f2 = t2.take();
    EXPECT_TRUE(same_bytes(chunk_data(f1), data));
    // Both targets share one session number, so their frames, prefix included, must be identical.
    EXPECT_EQ(tags_and_texts(f1), tags_and_texts(f2));
    auto frames = manager.take();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(payloads(frames, 122), expected_progress("MNGR", number, data.size(), "/src/f.bin", 5, 5))
        << "one progress reply per chunk, naming the owner";
    EXPECT_EQ(frames.back().tag, 123);
    EXPECT_EQ(frames.back().payload, "\"/src/f.bin\" \"nightly build\"");
    EXPECT_EQ(files::FList, nullptr);
}

TEST_F(Transfer, TransferOfManyPassBudgetsArrivesWhole) {
    // 1 MiB between two connections of this process: the pump yields at its
    // budget per pass many times, and may pause while a socket is full.
    Peer manager;
    connect(&manager, "MNGR", CONN_PROXY);
    core::Connection *a, *b;
    link(&a, "10.0.0.2", CONN_REMOTE, &b, "10.0.0.1", CONN_LOGGED_IN);
    std::string data = random_bytes(1 << 20, 9);
    put_file("/src/big.bin", data);
    std::filesystem::create_directories(host("/dst"));

    manager.send(331, "10.0.0.2 /src big.bin /dst");
    drive();
    std::vector<Frame> frames;
    // Until the manager has read the completion, which may wait in its queue.
    for (int i = 0; i < 50 && (files::FList || frames.empty() || frames.back().tag != 338); ++i) {
        for (Frame& f : manager.take()) frames.push_back(f);
        advance(1);
        drive();
    }
    EXPECT_EQ(files::FList, nullptr);
    EXPECT_TRUE(same_bytes(get_file("/dst/big.bin"), data));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().tag, 338);
    EXPECT_EQ(payloads(frames, 331).size(), (data.size() + chunk_payload(first_number()) - 1) /
                                                chunk_payload(first_number()));
}

TEST_F(Transfer, SessionNumbersAreConsecutiveFromTheFirstDrawnOne) {
    Peer manager, endpoint;
    connect(&manager, "MNGR", CONN_PROXY);
    connect(&endpoint, "10.0.0.2", CONN_REMOTE);
    uint32_t number = first_number();
    put_file("/src/a", "a");
    put_file("/src/b", "b");

    // The endpoint never answers, so three sessions are open at once and each must have its own
    // number, whether it sends or fetches.
    manager.send(332, "10.0.0.2 /r a /src");
    manager.send(332, "10.0.0.2 /r b /src");
    manager.send(331, "10.0.0.2 / c /src");
    drive();

    EXPECT_EQ(tags_and_texts(endpoint.take()),
              (std::vector<std::string>{"334 " + std::to_string(number) + " 1 \"/r/a\"",
                                        "334 " + std::to_string(number + 1) + " 1 \"/r/b\"",
                                        "333 " + std::to_string(number + 2) + " 0 \"/c\""}));
}

TEST_F(Transfer, RemoteAndLocalDirectoriesAreNormalised) {
    struct Case {
        const char* remote_dir;
        const char* local_dir;
        const char* remote_path;
        const char* local_path;
    };
    const Case cases[] = {
        {"/", "/", "/f", "/f"},
        {"//", "/src/", "/f", "/src/f"},
        {"\\a\\b\\", "\\src\\", "/a/b/f", "/src/f"},
        {"a/b", "/src", "a/b/f", "/src/f"},
    };
    Peer manager, endpoint;
    connect(&manager, "MNGR", CONN_PROXY);
    connect(&endpoint, "10.0.0.2", CONN_REMOTE);
    put_file("/f", "x");
    put_file("/src/f", "x");
    // The sessions are never granted, so they pile up in the list from one case to the next.
    for (const Case& c : cases) {
        manager.send(332, std::string("10.0.0.2 \"") + c.remote_dir + "\" f \"" + c.local_dir + "\"");
        drive();
        auto frames = endpoint.take();
        ASSERT_EQ(frames.size(), 1u) << c.remote_dir;
        // Only the end is compared because the number differs in each case; the 1 is the length of
        // the file's single byte.
        EXPECT_TRUE(frames[0].payload.ends_with(std::string(" 1 \"") + c.remote_path + "\"")) << frames[0].payload;
        ASSERT_NE(files::FList, nullptr);
        // The walk goes to the tail, where the session of the current case sits behind those of
        // the earlier ones.
        files::Session* last = files::FList->data;
        for (auto* n = files::FList; n; n = n->next) last = n->data;
        EXPECT_STREQ(last->path, c.local_path) << c.local_dir;
    }
}

}  // namespace
}  // namespace filestest
