#pragma once
// How a check-in reply is read from JSON text, for the readers of the reply
// itself and of the identity record that keeps one.

#include "json/read.hpp"
#include "orlimar_ivs/checkin.hpp"

template <>
struct vz::json::Read<orlimar_ivs::Checkin> {
    static orlimar_ivs::Checkin read(Reader& in);
};
