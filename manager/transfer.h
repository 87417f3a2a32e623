// Direct file transfers with the agent on an open session: the manager is the
// requester, the agent the responder.
//
//   fetch:  333 "N 0 PATH" -> 335 "N SIZE" (or 330 "N REASON PATH"),
//           336 "N" -> 339 chunks "N " + data until SIZE bytes
//   upload: 334 "N SIZE PATH" -> 335 "N SIZE" (or 330), then 339 chunks
//
// The agent confirms neither the end of a fetch nor an upload; a 330 about
// the session may come at any moment. An upload is reported complete only
// after a listing of the target's directory: the agent handles messages in
// order, so a failure to store the file (its 330) arrives before the end of
// that listing, and the listed size is checked against what was sent.
//
// The agent opens sessions for logged-in sessions and for local parties only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manager/result.h"
#include "manager/session.h"

namespace manager {

// A data frame: header, the number prefix "N " and the data, at most this in all.
inline constexpr size_t kDataFrameMax = 1320;
// Data bytes one chunk of session number may carry.
size_t chunk_capacity(uint32_t number);

// Called after every chunk with the bytes moved so far and the total, and
// once with done 0 when the size is known.
using ProgressFn = std::function<void(uint64_t done, uint64_t size)>;

struct TransferOptions {
    // Longest time without any message of the transfer (answer or chunk)
    // before it is given up.
    Millis inactivity{30000};
    ProgressFn progress;
    // The session number to use; 0 draws a new one from the session. The
    // number's length decides the data per chunk (chunk_capacity).
    uint32_t number = 0;
};

struct TransferStats {
    uint64_t bytes = 0;
    double seconds = 0;  // from the request to the last chunk (upload: to the check)
};

// Receives the data of a fetch in order; a failure ends the fetch (and the
// agent is told with a 330).
using ByteSink = std::function<Status(std::string_view data)>;
// Fills up to max bytes and returns how many; 0 means the data ended. upload
// asks for blocks of many chunks and asks again until a block is full, so a
// source may return fewer bytes at any time without making chunks short.
using ByteSource = std::function<Result<size_t>(char* buffer, size_t max)>;

// The agent refuses to send an empty file (reason "empty file"); fetch takes
// that for a complete fetch of 0 bytes.
Result<TransferStats> fetch(Session& s, std::string_view remote_path, const ByteSink& sink,
                            const TransferOptions& options = {});
// size bytes from source. An empty file cannot be uploaded: the agent stores a
// file only when a chunk completes it, and it takes an empty chunk for a
// failed write, so size 0 is refused before anything is sent.
Result<TransferStats> upload(Session& s, std::string_view remote_path, uint32_t size, const ByteSource& source,
                             const TransferOptions& options = {});

// Fetch into a local file: the data go to a temporary file beside local_path,
// which is synced and renamed over local_path only when the fetch completes.
// On failure local_path is as it was.
Result<TransferStats> fetch_file(Session& s, std::string_view remote_path, const std::string& local_path,
                                 const TransferOptions& options = {});
Result<TransferStats> upload_file(Session& s, const std::string& local_path, std::string_view remote_path,
                                  const TransferOptions& options = {});

// The temporary file of fetch_file while one is being written ("" otherwise),
// for a signal handler that must remove it.
const char* fetch_temp_path();

// Pieces of the sequences, for programs that drive them step by step.
Status send_chunk(Session& s, uint32_t number, std::string_view data);  // queued: flush or receive sends it
struct Chunk {
    uint32_t number = 0;
    std::string_view data;
};
// The number and the data of a 339 payload; none without the blank.
std::optional<Chunk> parse_chunk(std::string_view payload);
// The session number of a 330, 335 or 336 payload and the text after it.
struct Numbered {
    uint32_t number = 0;
    std::string rest;
};
std::optional<Numbered> parse_numbered(std::string_view payload);

// The agent's reports to the local manager about the transfers it runs on
// its behalf: progress (tags 331, 332, 122) "NAME N STATE SIZE DONE "PATH"".
struct AgentProgress {
    std::string name;
    uint32_t number = 0;
    int state = 0;  // 4 receiving, 5 sending, 6 complete
    uint32_t size = 0;
    uint32_t done = 0;
    std::string path;
};
std::optional<AgentProgress> parse_agent_progress(std::string_view payload);

}  // namespace manager
