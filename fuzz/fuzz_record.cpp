// The record layer and the handshake checkers on arbitrary bytes. The first
// byte picks what the rest goes to:
//   0  record_open on a keyed state (a sealed seed passes the digest),
//   1  records back to back, each prefixed by a 16-bit length, on one state,
//   2-4 hs_check_12 / 13 / 14 (input cut or zero-padded to the payload size),
//   5  the rest sealed as a frame and opened again, which must give it back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/record.h"
#include "core/text.h"
#include "fuzz/keyed_state.h"

using namespace channel;

namespace {

struct Owned {
    CipherState* st;
    explicit Owned(CipherState* s) : st(s) {
        if (!st) std::abort();
    }
    ~Owned() { cipher_state_free(st); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

void open_one(CipherState* st, const uint8_t* data, size_t size) {
    std::vector<unsigned char> rec(data, data + size);
    unsigned char* cursor = nullptr;
    unsigned char before[BLOCK_LEN];
    std::memcpy(before, st->recv_seq, BLOCK_LEN);
    int n = record_open(st, rec.data(), static_cast<int>(rec.size()), &cursor);
    if (n >= 0) {
        if (cursor != rec.data() + RECORD_OVERHEAD || n != static_cast<int>(size) - RECORD_OVERHEAD) std::abort();
    } else if (std::memcmp(before, st->recv_seq, BLOCK_LEN) != 0) {
        std::abort();  // a dropped record must not move the sequence
    }
}

void check(int which, const uint8_t* data, size_t size) {
    unsigned char in[HS_PROOF_LEN] = {};
    std::memcpy(in, data, size < sizeof in ? size : sizeof in);
    Owned s(fuzzsupport::keyed_state());
    int r = which == 12 ? hs_check_12(s.st, in) : which == 13 ? hs_check_13(s.st, in) : hs_check_14(s.st, in);
    if (r != HS_OK && r != HS_BAD_DIGEST && r != HS_ERROR) std::abort();
}

void round_trip(const uint8_t* data, size_t size) {
    if (size > 8192) return;
    Owned tx(fuzzsupport::keyed_state());
    Owned rx(fuzzsupport::keyed_state());
    int n = static_cast<int>(size);
    std::vector<unsigned char> out(static_cast<size_t>(record_size(n)));
    int len = record_seal(tx.st, data, n, out.data(), static_cast<int>(out.size()));
    if (len != record_size(n)) std::abort();
    unsigned char* cursor = nullptr;
    int m = record_open(rx.st, out.data(), len, &cursor);
    if (m != record_padded(n) || (n && std::memcmp(cursor, data, size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0] % 6;
    ++data;
    --size;
    switch (mode) {
    case 0: {
        Owned s(fuzzsupport::keyed_state());
        open_one(s.st, data, size);
        break;
    }
    case 1: {
        Owned s(fuzzsupport::keyed_state());
        while (size >= 2) {
            size_t len = core::load_le16(data);
            data += 2;
            size -= 2;
            if (len > size) len = size;
            open_one(s.st, data, len);
            data += len;
            size -= len;
        }
        break;
    }
    case 2: check(12, data, size); break;
    case 3: check(13, data, size); break;
    case 4: check(14, data, size); break;
    default: round_trip(data, size); break;
    }
    return 0;
}
