#pragma once
// An in-memory file system for tests: injects an I/O error or a short write at the n-th
// write or sync, and simulates a power cut that drops what was not made durable (file
// content not synced, directory entries not synced), optionally keeping a random subset
// of the unsynced writes to model reordering and torn writes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvobrain/codec.h"
#include "kelvobrain/io.h"

namespace kelvobrain::io {

class SimFileSystem final : public FileSystem {
 public:
  enum class Op : std::uint8_t { Write, Sync };
  enum class FaultKind : std::uint8_t {
    Eio,         // the operation fails with EIO and has no effect
    Enospc,      // the operation fails with ENOSPC and has no effect
    ShortWrite,  // the first half of the data is written, then ENOSPC
    PowerCut,    // power is cut before the operation: it and everything after fail
  };

  // Arms one fault for the nth (1-based) operation of kind op counted from now; a sticky
  // fault also hits every later operation of that kind until disarm.
  void arm(Op op, std::uint64_t nth, FaultKind kind, bool sticky = false);
  void disarm();
  std::uint64_t write_count() const;
  std::uint64_t sync_count() const;
  // Syncs of file data only (fdatasync), since the last arm or disarm.
  std::uint64_t data_sync_count() const;

  void cut_power();
  bool power_is_cut() const;
  // Reboot after a cut: every file keeps its synced content plus, with probability
  // keep_probability each, its unsynced writes (in order); directories keep their synced
  // entries; locks are released and handles opened before the cut stay dead.
  void restart(double keep_probability = 0.0, std::uint64_t seed = 0);

  // Called before every file operation (from the thread doing it, no lock held), so a
  // test can pause one party (a writer) at a chosen step while another (a reader) runs.
  enum class Event : std::uint8_t { Open, Read, Write, Sync, Size, Truncate, Remove, Rename };
  using Hook = std::function<void(Event event, const std::string& path)>;
  void set_hook(Hook hook);

  // Direct access for tests (bypasses faults; content set here counts as durable).
  std::optional<codec::Bytes> contents(const std::string& path) const;
  void set_contents(const std::string& path, codec::Bytes data);
  bool exists(const std::string& path) const;

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  Result<void> remove(const std::string& path) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> sync_directory(const std::string& dir) override;

 private:
  friend class SimFile;
  struct PendingOp {
    bool truncate;
    std::uint64_t offset;  // or the new length
    codec::Bytes bytes;
  };
  struct Node {
    codec::Bytes data;
    codec::Bytes durable;
    std::vector<PendingOp> pending;
    bool locked = false;
  };
  struct Armed {
    Op op;
    std::uint64_t nth;
    FaultKind kind;
    bool sticky;
  };

  // Counts one operation; returns the fault to apply to it, if any (mu_ held).
  std::optional<FaultKind> count(Op op);
  Result<void> check_alive(std::uint64_t generation) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> dir_;
  std::map<std::string, std::shared_ptr<Node>> durable_dir_;
  std::uint64_t generation_ = 0;
  bool cut_ = false;
  std::uint64_t writes_ = 0;
  std::uint64_t syncs_ = 0;
  std::uint64_t data_syncs_ = 0;
  std::optional<Armed> armed_;
  std::shared_ptr<const Hook> hook_;

  void notify(Event event, const std::string& path) const;
};

}  // namespace kelvobrain::io
