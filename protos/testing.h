// Test support: the embedded descriptors opened with libprotobuf, the real peer our wire codec is
// checked against. Header-only; tests that include it link protobuf::libprotobuf and ZLIB::ZLIB.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <memory>
#include <span>
#include <string>

#include "protos/descriptors.h"

namespace tessaly::protos::testing {

// The bytes inside a gzip stream; empty when the stream is damaged.
inline std::string Gunzip(std::span<const unsigned char> gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[4096];
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// A pool holding every embedded file (the files come imports first); nullptr when one fails.
inline std::unique_ptr<google::protobuf::DescriptorPool> BuildPool() {
  auto pool = std::make_unique<google::protobuf::DescriptorPool>();
  for (const proto::FileData& file : Files()) {
    google::protobuf::FileDescriptorProto fdp;
    if (!fdp.ParseFromString(Gunzip(file.descriptor))) return nullptr;
    if (pool->BuildFile(fdp) == nullptr) return nullptr;
  }
  return pool;
}

}  // namespace tessaly::protos::testing
