// Helpers of the runtime kinds' tests: JSON and protobuf in and out, one fully filled sample of
// each kind (every optional part present, null list elements and null map values, present empty raw
// values beside absent ones), a walk that finds any part two records share, and a bad-input run.
//
// The samples and the checks are compiled once in the package's test library
// (runtime_test_util.cpp; ExpectDeepCopy and ExpectBadInputHandled in record_checks_*.cpp for the
// records of the CHECKED lists in test_records.h), linked into every test that links the package.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "apis/proto/test_util.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/state.h"

namespace tessaly::service::v1::testing {

using proto::testing::Bin;
using proto::testing::Hex;
using proto::testing::Q;

inline RawJson Raw(std::string_view text) { return RawJson(text); }

template <class T>
std::string Json(const T& v) {
  auto out = record::json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out.value_or("");
}

template <class T>
T FromJson(std::string_view text) {
  T v;
  const Error err = record::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return v;
}

// The protobuf encoding as hex pairs; checks that Size counts exactly what is written.
template <class T>
std::string Wire(const T& v) {
  auto bytes = proto::Marshal(v);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().Message());
  EXPECT_EQ(bytes ? bytes->size() : 0, proto::Size(v));
  return bytes ? Hex(*bytes) : std::string();
}

template <class T>
T FromWire(std::string_view bytes) {
  T v;
  const Error err = proto::Unmarshal(bytes, v);
  EXPECT_FALSE(err) << Hex(bytes) << ": " << err.Message();
  return v;
}

// The field numbers of a message's encoding, in the order they come (varint and length-delimited
// fields only); empty on malformed bytes.
std::vector<int> TopLevelFields(std::string_view bytes);

// The decoding error of `bytes` as a T ("" for none).
template <class T>
std::string WireError(std::string_view bytes) {
  T v;
  return proto::Unmarshal(bytes, v).Message();
}

template <class T>
std::string JsonError(std::string_view text) {
  T v;
  return record::json::Unmarshal(text, v).Message();
}

NodeFlag Flag(std::string key, std::string_view value, FlagTo to);
// A pod template with one container running `image`.
core::v1::PodSpec Pod(std::string_view image);

// ---- one filled sample per kind -----------------------------------------------------------------

template <class K>
void Frame(K& k, std::string_view kind) {
  k.kind = std::string(kind);
  k.api_version = "service.qel.vorn/v1";
  k.name = "web-1";
  k.namespace_ = "acme-shop";
  k.uid = "u-1";
  k.labels["app"] = "web";
}

Provision SampleProvision();
Instance SampleInstance();
Cluster SampleCluster();
NodeStatus SampleNodeStatus();
Node SampleNode();
EndpointStatus SampleEndpointStatus();
Endpoint SampleEndpoint();
State SampleState();
Operation SampleOperation();

// ---- checks -------------------------------------------------------------------------------------

// A copy of `source` that shares nothing with it (no changeable part, list, map entry, optional
// record, byte buffer or decoded JSON, at the same address) and keeps every part as it is (the JSON
// and protobuf forms tell absent from present-empty parts, null elements and null map values).
template <class T>
void ExpectDeepCopy(const T& source);

// Every prefix of the JSON and protobuf forms of `good`, and randomly damaged copies of both,
// decode to an error or a record, never a crash; whatever decodes can be encoded and printed again.
template <class T>
void ExpectBadInputHandled(const T& good);

}  // namespace tessaly::service::v1::testing
