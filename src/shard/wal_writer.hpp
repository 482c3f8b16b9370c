// The append side of the write-ahead log (format: wal_format.hpp).
//
// Appends go through an 8192-byte buffer and are never synced one by one: bytes reach the file when
// a record does not fit the buffer, on flush(), and on sync(), which also pushes them to stable
// storage. A record is therefore durable only after a later successful sync.
//
// A failed write leaves what it could not write in the buffer (or, for a record written straight to
// the file, cuts the file back to where it was), so a later flush or sync may still succeed. A
// failed fsync is final: the system reports a write-back error once and may already have marked
// the pages that failed clean, so the next fsync would report success for data that is not on the
// disk. From then on the writer refuses everything with that failure, and its drop syncs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/parent_only_fd.hpp"
#include "common/storage_error.hpp"
#include "shard/wal_format.hpp"

namespace vse::shard {

// The step of opening a log that failed, for the caller's message.
enum class WalOpenStep {
    Replay,  // an existing log cannot be opened for reading, or is not a regular file
    Open,    // the log cannot be created or opened for appending
    Held,    // another writer holds the log's lock
    Lock,    // the lock itself failed
};

struct WalOpenError {
    WalOpenStep step;
    StorageError error;
};

// The log of one open index: the one descriptor it reads, appends to and holds the lock on.
//
// Only one writer may have a log open. Another opener that replayed while records were being
// appended would take the record in flight for a torn tail and cut it off, with every synced
// record behind it; so the writer holds an exclusive flock on its descriptor from before the
// replay until it is dropped. flock locks belong to the open file, so they exclude a second open
// in the same process as well as in another, and the system drops them when the last descriptor
// of that open file goes. A forked child would hold one such descriptor for as long as it lives
// (a worker pool's processes, say): so the descriptor is one that only its opener acts on
// (parent_only_fd.hpp), closed in every child that runs the fork handlers, and unlocked before it
// is closed, which frees the lock for any copy that escaped that.
//
// A forked child inherits a copy of the buffer too; were it to write, its copies of records
// already written or superseded by the parent would land behind the parent's newer ones. So only
// the opener writes, syncs or cuts the log.
class WalWriter {
public:
    WalWriter(WalWriter&& other) noexcept;
    WalWriter& operator=(WalWriter&&) = delete;
    WalWriter(const WalWriter&) = delete;
    // Flush, full sync (unless one has failed), unlock and close; errors are ignored. Anywhere but
    // in the opener nothing is done: the log and its lock stay the opener's.
    ~WalWriter();

    // Opens the log at `path` for reading and appending, creating it with mode 0666 (less the
    // umask) when absent, and takes the lock without waiting. A FIFO or device of that name is
    // refused without blocking on it.
    static std::expected<WalWriter, WalOpenError> open(std::string path);

    // The log's descriptor, to read it back (WalReader) under this writer's lock, before anything
    // is appended.
    int fd() const { return file_.get(); }

    // Cuts the log to its first `length` bytes, before anything is appended, so that new records
    // do not land behind a tail that replay stops at. The bytes past `length` may be the only
    // copy of intact records behind a damaged one, so they are first copied into a new file
    // "<path>.corrupt-<length>" (".1", ".2", ... appended while that name is taken) and synced
    // with its directory entry. Returns the copy's path; on failure nothing has been cut.
    std::expected<std::string, StorageError> cut(std::uint64_t length);

    // Hands one whole record to the buffer, or straight to the file when it is 8192 bytes or more.
    // Either way its bytes are first copied into memory the writer owns, and the checksum written
    // is that of the copy: a record reaches the file exactly as it was checksummed, even when the
    // caller's values change during the append.
    std::expected<void, StorageError> append(const WalRecordPieces& record);
    // Writes out the buffered bytes.
    std::expected<void, StorageError> flush();
    // flush() and then push the file's data to stable storage.
    std::expected<void, StorageError> sync();
    // Whether a sync's fsync has failed, which no later call can make good.
    bool sync_failed() const { return sync_failed_; }

    const std::string& path() const { return path_; }

private:
    WalWriter(std::string path, ParentOnlyFd file, std::uint64_t length);
    std::expected<void, StorageError> write_all(const std::uint8_t* data, std::size_t len, std::size_t* written);
    std::expected<void, StorageError> append_direct(const WalRecordPieces& record);
    std::expected<void, StorageError> usable() const;

    std::string path_;
    ParentOnlyFd file_;
    std::vector<std::uint8_t> buf_;
    std::size_t used_ = 0;
    // Where a record of 8192 bytes or more is copied, checksummed and written from, piece by piece;
    // allocated with the first such record.
    std::vector<std::uint8_t> stage_;
    // Length of the file as far as this writer has written it; a failed direct write of a record is
    // cut back to it so later records never follow a partial one.
    std::uint64_t file_len_ = 0;
    // Set when a partial record could not be removed, or when an fsync failed (sync_failed_); the
    // log then takes no more records.
    std::optional<StorageError> broken_;
    bool sync_failed_ = false;
};

}  // namespace vse::shard
