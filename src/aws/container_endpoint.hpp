#pragma once
// Which container credentials endpoint may be asked: a full URI must name a
// loopback host or one of the link-local hosts of ECS and EKS.

#include <string_view>

namespace vz::aws {

// True for 127.0.0.0/8, ::1, "localhost", 169.254.170.2 (ECS),
// 169.254.170.23 and fd00:ec2::23 (EKS Pod Identity). `host` as a URL holds it
// (IPv6 in brackets).
bool is_allowed_container_host(std::string_view host);

}  // namespace vz::aws
