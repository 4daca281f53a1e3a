// The named TUN device off Windows: a Linux TUN interface (used in namespace tests).
#include "internal/awginproc/awginproc.h"
#include "internal/base/format.h"

namespace numir::awginproc {

namespace {

// Adds the interface events to the device's Linux interface.
class NamedTun : public awgdevice::Tun {
 public:
  explicit NamedTun(std::unique_ptr<awgdevice::Tun> inner) : inner_(std::move(inner)) {
    (void)events_.TrySend(awgdevice::TunEvent::kUp);
  }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  int Mtu() const override { return inner_->Mtu(); }
  std::string Name() const override { return inner_->Name(); }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  base::Status Close() override {
    events_.Close();
    return inner_->Close();
  }
  void SetMtu(int mtu) override {
    int before = inner_->Mtu();
    inner_->SetMtu(mtu);
    if (inner_->Mtu() != before) (void)events_.TrySend(awgdevice::TunEvent::kMtuUpdate);
  }
  awgdevice::TunEvents* Events() override { return &events_; }
  intptr_t File() const override { return inner_->File(); }

 private:
  std::unique_ptr<awgdevice::Tun> inner_;
  awgdevice::TunEvents events_{4};
};

}  // namespace

base::Result<TunPtr> TUNNamed(const std::string& adapter, int64_t mtu) {
  auto t = awgdevice::CreateTun(adapter, int(mtu));
  if (!t) return base::Fail(base::Errorf("awginproc: create TUN %q: %w", adapter, t.error()));
  return TunPtr(std::make_shared<NamedTun>(std::move(*t)));
}

}  // namespace numir::awginproc
