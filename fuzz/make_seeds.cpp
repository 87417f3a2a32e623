// Writes the starting corpus: a few valid inputs per target. Run once with the
// corpus folder as argument; the results are committed, so this is only
// needed again when the inputs' formats change.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "channel/record.h"
#include "core/conn.h"
#include "core/text.h"
#include "fuzz/keyed_state.h"

using Bytes = std::string;

namespace {

std::filesystem::path Out;

void put(const char* target, const char* name, const Bytes& b) {
    std::filesystem::create_directories(Out / target);
    std::ofstream(Out / target / name, std::ios::binary) << b;
}

Bytes frame(uint16_t tag, const Bytes& payload) {
    unsigned char h[4];
    core::store_le16(h, static_cast<uint16_t>(payload.size()));
    core::store_le16(h + 2, tag);
    return Bytes(reinterpret_cast<char*>(h), 4) + payload;
}

Bytes sealed(channel::CipherState* tx, const Bytes& inner) {
    std::vector<unsigned char> out(static_cast<size_t>(channel::record_size(static_cast<int>(inner.size()))));
    int n = channel::record_seal(tx, reinterpret_cast<const unsigned char*>(inner.data()),
                                 static_cast<int>(inner.size()), out.data(), static_cast<int>(out.size()));
    if (n < 0) return "";
    return Bytes(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

Bytes le16(size_t v) {
    unsigned char h[2];
    core::store_le16(h, static_cast<uint16_t>(v));
    return Bytes(reinterpret_cast<char*>(h), 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    Out = argv[1];

    // Frames: class byte (0 new, 1 user app, 2 proxy, 3 remote, 4 logged in; +8 named), then the stream.
    put("frames", "userapp-login", Bytes(1, 0) + frame(201, "\"app\" \"group\""));
    put("frames", "proxy-login-info", Bytes(1, 2) + frame(20, ""));
    put("frames", "remote-device-info", Bytes(1, 3) + frame(21, "\"user\" \"group\" 1") + frame(93, ""));
    put("frames", "handshake-11", Bytes(1, 3) + frame(11, Bytes(32, 'n')));
    put("frames", "handshake-err", Bytes(1, 0) + frame(10, ""));
    put("frames", "named-device-info", Bytes(1, 4 | 8) + "MNGR " + frame(93, "") + "u1 " + frame(21, "\"a\""));
    put("frames", "split-header", Bytes(1, 0) + frame(201, "\"x\"") + Bytes("\x05\x00", 2));
    put("frames", "oversized-length", Bytes(1, 4) + le16(0xffff) + le16(93) + "abc");

    // Records: mode byte, then the record or the checker's payload.
    channel::CipherState* tx = fuzzsupport::keyed_state();
    if (!tx) return 1;
    Bytes r1 = sealed(tx, frame(93, "\"model\""));
    Bytes r2 = sealed(tx, frame(21, Bytes(40, 'p')));
    Bytes r3 = sealed(tx, "");
    channel::cipher_state_free(tx);
    put("record", "open-sealed", Bytes(1, 0) + r1);
    put("record", "open-truncated", Bytes(1, 0) + r1.substr(0, 47));
    put("record", "open-sequence", Bytes(1, 1) + le16(r1.size()) + r1 + le16(r2.size()) + r2 + le16(r3.size()) + r3);
    put("record", "open-replayed", Bytes(1, 1) + le16(r1.size()) + r1 + le16(r1.size()) + r1);
    put("record", "round-trip", Bytes(1, 5) + frame(93, "\"payload\""));

    // A valid tag 12/13/14 payload for the fixed keys: built by the peer role.
    channel::CipherState* resp = fuzzsupport::keyed_state();
    channel::CipherState* ini = fuzzsupport::keyed_state();
    unsigned char p12[channel::HS_PROOF_LEN], p13[channel::HS_PROOF_LEN], p14[channel::HS_PROOF_LEN];
    unsigned char nonce_i[channel::NONCE_LEN];
    std::copy(ini->nonce_i, ini->nonce_i + channel::NONCE_LEN, nonce_i);
    // hs_build_12 draws a fresh nonce_r; the checker's state keeps the fixed one,
    // so its digest fails there, but the message still has the right shape.
    channel::hs_build_12(resp, nonce_i, p12);
    channel::hs_build_13(ini, p13);
    channel::hs_build_14(ini, p14);
    put("record", "check-12", Bytes(1, 2) + Bytes(reinterpret_cast<char*>(p12), sizeof p12));
    put("record", "check-13", Bytes(1, 3) + Bytes(reinterpret_cast<char*>(p13), sizeof p13));
    put("record", "check-14", Bytes(1, 4) + Bytes(reinterpret_cast<char*>(p14), sizeof p14));
    channel::cipher_state_free(resp);
    channel::cipher_state_free(ini);

    // Text: limit byte, then the text.
    put("text", "plain", Bytes(1, 8) + "login user secret");
    put("text", "quoted", Bytes(1, 8) + "\"a b\" c \"\" \"open");
    put("text", "limit", Bytes(1, 2) + "one two three four");
    put("text", "blanks", Bytes(1, 16) + "   \t  x  \"  \"  ");

    // Settings files.
    put("config", "typical",
        "# agent settings\nserver_name dev1\nlisten_addr 127.0.0.1\nclient_queue_length 8\n"
        "server_ports 4000 4001\nlog_target none\n");
    put("config", "errors", "login_timeout abc\nunknown_var 1\nserver_alias\n  \n#\nmax_command_length -5\n");
    put("config", "long-line", "server_name " + Bytes(2000, 'x') + "\nprimary_key 00112233445566778899aabbccddeeff\n");

    // Configuration store files.
    put("store", "defaults",
        "[eth0]\nipaddress                      = 192.168.3.127\nnetmask                        = 255.255.255.0\n"
        "dhcp_enable                    = 0\n\n[clock]\ntimebias                       = GMT+12:00\n"
        "timezone                       = (NZT)New Zealand\n\n[system]\nhostname                       = quor\n\n"
        "[serial1]\nspeed                          = 9600\nflowctrl                       = ixon -ixoff -crtscts hupcl\n");
    put("store", "hand-edited",
        "; comment\n# another\n[ETH0] trailing\nIPADDRESS = \"10.0.0.1\" ; note\nnetmask='255.0.0.0'\n"
        "dhcp_enable = 010\nempty =\nno equals here\n[eth1\n[]\n=value\nkey = a;b#c\n[system]\nhostname = h\n");
    put("store", "dhcp-and-long", "[eth0]\ndhcp_enable = 1\n[eth1]\nipaddress = " + Bytes(600, '9') + "\n");

    // Account files: /etc/passwd, a NUL byte, /etc/shadow.
    put("accounts", "typical",
        Bytes("root:x:0:0:root:/root:/bin/sh\nadmin:x:1000:100:Admin:/home/admin:/bin/sh\n") + Bytes(1, 0) +
            "root:$6$salt$hash:19000:0:99999:7:::\nadmin:$1$ab$cd:19001:1:2:3:4:5:\n");
    put("accounts", "odd-lines",
        Bytes("no colons\n:x:0:0::/:\nx:x:notnum:0:::\n+nis\n#c\n" + Bytes(300, 'l') + "\nlast-without-newline") +
            Bytes(1, 0) + "x:::::::::\nroot:!:-1:abc::::\nshort:h\n\n");

    // File commands: class byte (0 logged in, 1 local app, 2 proxy, 3 remote; +4
    // the other end is a remote agent, else a logged-in manager; +8 name layer),
    // then the stream. Device files: /f, /d/inner, /d/sub/deep, /up/old; the
    // other end is named "10.0.0.3".
    put("files", "manage",
        Bytes(1, 0) + frame(300, "/") + frame(300, "/d") + frame(303, "/new") + frame(309, "/f /new/g") +
            frame(307, "/new/g") + frame(305, "/new") + frame(305, "/d"));
    put("files", "local-manage",
        Bytes(1, 1) + frame(280, "/d") + frame(283, "/x") + frame(289, "/x /y") + frame(287, "/f"));
    put("files", "upload",
        Bytes(1, 0) + frame(334, "60 20 \"/up/new\"") + frame(339, "60 0123456789") + frame(339, "60 abcdefghij") +
            frame(334, "61 5 \"/up/old\"") + frame(339, "61 xy"));
    put("files", "download", Bytes(1, 0) + frame(333, "62 0 \"/d/inner\"") + frame(336, "62") + frame(330, "62 no"));
    put("files", "request",
        Bytes(1, 2 | 4) + frame(331, "10.0.0.3 /d inner /up") + frame(332, "10.0.0.3 / f /src") +
            frame(121, "10.0.0.3") + frame(122, "/r f /d/inner label"));
    put("files", "named-app", Bytes(1, 1 | 8) + "MNGR " + frame(280, "/d") + "MNGR " + frame(331, "10.0.0.3 /d inner /up"));
    return 0;
}
