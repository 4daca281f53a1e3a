// Applies nftables scripts in the calling thread's network namespace, for a laboratory's
// mirror of the stand-in filters. Through libnftables when the machine has it: one context
// kept for the life of the applier, so that a commit costs a netlink batch instead of starting
// nft (70 ms against 1 to 3 ms on a loaded machine). Otherwise, or when told to, by running
// nft -f on the script's file. Either way one script is one transaction: it is in force whole,
// or it is refused and what was in force stays.
#pragma once

#include <memory>
#include <string>

namespace numir::service {

class NftApplier {
 public:
  // in_process false: always runs nft -f, as a machine without the library would.
  explicit NftApplier(bool in_process = true);
  ~NftApplier();
  NftApplier(const NftApplier&) = delete;
  NftApplier& operator=(const NftApplier&) = delete;

  // Writes the script to path (what the laboratory reads back) and applies it. False, with the
  // reason in *why, when it could not be written, run or was refused.
  bool Apply(const std::string& script, const std::string& path, std::string* why);
  // Whether scripts go through the library.
  bool InProcess() const;

 private:
  struct Lib;
  std::unique_ptr<Lib> lib_;
};

}  // namespace numir::service
