#include "cmd/numir-windows-service/carryprober.h"

namespace numir::service {

wincarry::Real carryProber::net() {
  wincarry::Real r;
  r.ExcludeLUID = luid_ ? luid_() : 0;
  return r;
}

wincarry::FastResult carryProber::Fast(const base::Context& ctx, const wincarry::Path& path, int64_t seed) {
  wincarry::Real n = net();
  return wincarry::Fast(ctx, n, path, seed);
}

wincarry::Step carryProber::Recheck(const base::Context& ctx, const wincarry::Path& path) {
  wincarry::Real n = net();
  return wincarry::Recheck(ctx, n, path);
}

}  // namespace numir::service
