// Transfers the agent runs for the local manager with remote endpoints,
// which the manager library's responder role plays: fetch (331), send (332)
// and the upload to several endpoints (121/122), with their progress
// reports, completions and failures as the local manager sees them.
#include "tests/e2e/files/files_fixture.h"

#include <optional>

#include "manager/files.h"
#include "manager/transfer.h"
#include "manager/wire.h"

namespace files_e2e {
namespace {

std::string args(std::initializer_list<std::string_view> values) {
    std::string out;
    for (std::string_view v : values) {
        if (!out.empty()) out.push_back(' ');
        out.push_back('"');
        out.append(v);
        out.push_back('"');
    }
    return out;
}

bool has_tag(const std::vector<Message>& m, uint16_t tag) { return !with_tag(m, tag).empty(); }

// Checks the progress reports of one transfer: one per chunk, the bytes
// growing by whole chunks to the size, the given state on each but the last.
void expect_progress(const std::vector<Message>& rows, const std::string& name, int state, int last_state,
                     size_t size, const std::string& path) {
    ASSERT_FALSE(rows.empty());
    std::optional<AgentProgress> first = parse_agent_progress(rows.front().payload);
    ASSERT_TRUE(first) << rows.front().payload;
    size_t capacity = chunk_capacity(first->number);
    ASSERT_EQ(rows.size(), (size + capacity - 1) / capacity);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(i) + ": " + rows[i].payload);
        std::optional<AgentProgress> p = parse_agent_progress(rows[i].payload);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->name, name);
        EXPECT_EQ(p->number, first->number);
        EXPECT_EQ(p->state, i + 1 == rows.size() ? last_state : state);
        EXPECT_EQ(p->size, size);
        EXPECT_EQ(p->done, std::min(size, (i + 1) * capacity));
        EXPECT_EQ(p->path, path);
    }
}

TEST_F(FilesE2E, FetchFromAnEndpoint) {
    std::unique_ptr<Endpoint> e1 = Endpoint::make(logged_in());
    ASSERT_TRUE(e1);
    std::string data = random_bytes(200000, 30);
    e1->files["/remote/in/f.bin"] = data;
    std::unique_ptr<Session> mngr = local_manager();
    ASSERT_TRUE(mngr);

    // Backslashes and a trailing separator of the directories are normalised.
    ASSERT_TRUE(mngr->send(331, args({e1->name, "\\remote\\in\\", "f.bin", "/tmp/"})).ok());
    std::vector<Message> got;
    ASSERT_TRUE(drive(*mngr, {e1.get()}, got, [](const std::vector<Message>& m) { return has_tag(m, 338); }));

    ASSERT_EQ(e1->responder->events().size(), 1u);
    EXPECT_EQ(e1->responder->events()[0].kind, ResponderEvent::Kind::sent);
    EXPECT_EQ(e1->responder->events()[0].path, "/remote/in/f.bin");
    expect_progress(with_tag(got, 331), e1->name, 4, 6, data.size(), "/tmp/f.bin");
    EXPECT_EQ(with_tag(got, 338)[0].payload, e1->name + " \"/tmp/f.bin\"");
    EXPECT_TRUE(device_file("/tmp/f.bin") == data);
    EXPECT_TRUE(temp_files_of("/tmp/f.bin").empty());
}

TEST_F(FilesE2E, SendToAnEndpoint) {
    std::unique_ptr<Endpoint> e1 = Endpoint::make(logged_in());
    ASSERT_TRUE(e1);
    std::string data = random_bytes(200000, 31);
    put_device_file("/tmp/s.bin", data);
    std::unique_ptr<Session> mngr = local_manager();
    ASSERT_TRUE(mngr);

    // A remote directory of one slash gives "/NAME", not "//NAME".
    ASSERT_TRUE(mngr->send(332, args({e1->name, "/", "s.bin", "/tmp"})).ok());
    for (int64_t end = e2e::now_ms() + 10000; e1->received.empty() && e2e::now_ms() < end;)
        ASSERT_TRUE(e1->responder->step(2ms).ok());
    ASSERT_EQ(e1->received.count("/s.bin"), 1u);
    // A listing on the local manager's session now reads past the progress
    // reports; they stay, in order, for the next reader.
    Result<Listing> l = list_dir(*mngr, "/tmp");
    ASSERT_TRUE(l.ok()) << l.error().text;
    std::vector<Message> got;
    ASSERT_TRUE(drive(*mngr, {e1.get()}, got, [](const std::vector<Message>& m) { return has_tag(m, 337); }));

    expect_progress(with_tag(got, 332), e1->name, 5, 5, data.size(), "/tmp/s.bin");
    EXPECT_EQ(got.back().tag, 337);
    EXPECT_EQ(with_tag(got, 337)[0].payload, e1->name + " \"/tmp/s.bin\"");
    EXPECT_TRUE(e1->received["/s.bin"] == data);
}

TEST_F(FilesE2E, UploadToTwoEndpoints) {
    std::unique_ptr<Endpoint> e1 = Endpoint::make(logged_in());
    std::unique_ptr<Endpoint> e2 = Endpoint::make(logged_in());
    ASSERT_TRUE(e1 && e2);
    // More than the pump queues for a peer at once, so both must keep reading.
    std::string data = random_bytes(1 << 20, 32);
    put_device_file("/tmp/m.bin", data);
    std::unique_ptr<Session> mngr = local_manager();
    ASSERT_TRUE(mngr);

    ASSERT_TRUE(mngr->send(121, e1->name).ok());
    ASSERT_TRUE(mngr->send(121, e2->name).ok());
    ASSERT_TRUE(mngr->send(122, args({"/in", "m.bin", "/tmp", "my label"})).ok());
    std::vector<Message> got;
    ASSERT_TRUE(
        drive(*mngr, {e1.get(), e2.get()}, got, [](const std::vector<Message>& m) { return has_tag(m, 123); }));

    expect_progress(with_tag(got, 122), "MNGR", 5, 5, data.size(), "/tmp/m.bin");
    EXPECT_EQ(with_tag(got, 123)[0].payload, "\"/tmp/m.bin\" \"my label\"");
    // The last chunk may still be on its way to the slower endpoint.
    ASSERT_TRUE(drive(*mngr, {e1.get(), e2.get()}, got,
                      [&](const std::vector<Message>&) { return e1->received.size() + e2->received.size() == 2; }));
    EXPECT_TRUE(e1->received["/in/m.bin"] == data);
    EXPECT_TRUE(e2->received["/in/m.bin"] == data);
}

// Failures the local manager is told of with tag 100; the device file a
// failed fetch would have replaced stays as it was.
struct RelayFailure {
    const char* what;
    uint16_t tag;         // 331 or 332
    std::string endpoint;  // "{E1}" for the endpoint's name
    std::string file;      // the file name argument
    std::string notice;    // the expected tag-100 text, "{E1}" replaced
};
void PrintTo(const RelayFailure& c, std::ostream* os) { *os << c.what; }

class RelayFailures : public FilesE2E, public ::testing::WithParamInterface<RelayFailure> {};

TEST_P(RelayFailures, ReachTheLocalManager) {
    const RelayFailure& c = GetParam();
    ResponderOptions o;
    o.fail_after = 20000;
    o.fail_reason = "fail to read file";
    std::unique_ptr<Endpoint> e1 = Endpoint::make(logged_in(), o);
    ASSERT_TRUE(e1);
    e1->files["/r/f.bin"] = random_bytes(100000, 33);
    put_device_file("/tmp/f.bin", "the old content");
    put_device_file("/tmp/empty", "");
    std::unique_ptr<Session> mngr = local_manager();
    ASSERT_TRUE(mngr);
    auto named = [&](std::string text) {
        for (size_t at; (at = text.find("{E1}")) != std::string::npos;) text.replace(at, 4, e1->name);
        return text;
    };

    ASSERT_TRUE(mngr->send(c.tag, args({named(c.endpoint), "/r", c.file, "/tmp"})).ok());
    std::vector<Message> got;
    ASSERT_TRUE(drive(*mngr, {e1.get()}, got, [](const std::vector<Message>& m) { return has_tag(m, 100); }, 10000));
    EXPECT_EQ(with_tag(got, 100)[0].payload, named(c.notice));
    EXPECT_FALSE(has_tag(got, 337) || has_tag(got, 338));
    EXPECT_EQ(device_file("/tmp/f.bin"), "the old content");
    EXPECT_TRUE(temp_files_gone("/tmp/" + c.file));
    if (c.tag == 331 && c.file != "f.bin") {
        EXPECT_EQ(device_file("/tmp/" + c.file), "<absent>");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayFailures,
    ::testing::Values(RelayFailure{"endpoint_fails_midway", 331, "{E1}", "f.bin", "fail to read file /r/f.bin"},
                      RelayFailure{"endpoint_has_no_such_file", 331, "{E1}", "none.bin", "fail to open file /r/none.bin"},
                      RelayFailure{"unknown_endpoint", 331, "127.9.9.9", "f.bin", "127.9.9.9 device is out"},
                      RelayFailure{"send_empty_file", 332, "{E1}", "empty", "{E1} empty file /tmp/empty"},
                      RelayFailure{"send_missing_file", 332, "{E1}", "nope", "{E1} fail to open file /tmp/nope"}),
    [](const ::testing::TestParamInfo<RelayFailure>& i) { return i.param.what; });

// Messages about no session, or without the arguments they need: answered
// as the table says, or not at all.
TEST_F(FilesE2E, StrayTransferMessages) {
    std::unique_ptr<Session> mngr = local_manager();
    std::unique_ptr<Session> endpoint = logged_in();
    ASSERT_TRUE(mngr && endpoint);
    put_device_file("/tmp/m.bin", "some data");
    struct Case {
        const char* what;
        bool from_endpoint;
        uint16_t tag;
        std::string payload;
        bool answer_to_endpoint;  // where the answer goes (or would go)
        std::optional<Message> answer;  // none: nothing may come
    };
    const Case cases[] = {
        {"failure of no session goes to the local manager", true, 330, "4242 the disk burned", false,
         Message{"", 100, "the disk burned"}},
        {"except that no session is known", true, 330, "4242 no such file transfer session", false, std::nullopt},
        {"chunk without a blank", true, 339, "garbage", true, Message{"MNGR", 330, "garbage null key"}},
        {"chunk of no session", true, 339, "4242 data", true, std::nullopt},
        {"accept without a size", true, 335, "4242", true, std::nullopt},
        {"fetch request with three arguments", false, 331, args({endpoint->local_address(), "/r", "f.bin"}), false,
         std::nullopt},
        {"upload start with three arguments", false, 122, args({"/in", "m.bin", "/tmp"}), false, std::nullopt},
        {"upload start without targets never starts", false, 122, args({"/in", "m.bin", "/tmp", "l"}), false,
         std::nullopt},
        {"unknown target", false, 121, "127.9.9.9", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session& from = c.from_endpoint ? *endpoint : *mngr;
        Session& to = c.answer_to_endpoint ? *endpoint : *mngr;
        ASSERT_TRUE(from.send(c.tag, c.payload).ok());
        Collect quiet;
        quiet.quiet = 400ms;
        std::vector<Message> got;
        for (Message& m : to.collect(quiet).messages)
            if (m.tag != 98) got.push_back(std::move(m));
        if (!c.answer) {
            for (const Message& m : got) ADD_FAILURE() << "tag " << m.tag << " " << m.payload;
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].tag, c.answer->tag);
        EXPECT_EQ(got[0].payload, c.answer->payload);
    }
}

}  // namespace
}  // namespace files_e2e
