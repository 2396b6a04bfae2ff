// SPDX-License-Identifier: MIT
// The ONC RPC decoders on arbitrary bytes from the network: the record
// reader (record marking, fed in pieces whose sizes the input chooses),
// the reply and call decoders, and the results of the VXI-11 calls the
// passport reads (device_read's data with its length, create_link's
// fields) and the interrupt channel's service requests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link.h"
#include "rpc.h"

using namespace kxvisa::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the piece size the stream arrives in.
  size_t step = data[0] % 17 + 1;
  std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
  RecordReader reader(4096);
  while (!in.empty() && !reader.failed()) {
    size_t used = reader.Feed(in.substr(0, step));
    in.remove_prefix(used);
    if (!reader.complete()) {
      if (used == 0) break;
      continue;
    }
    std::string record = reader.TakeRecord();
    Reply reply;
    if (DecodeReply(record, &reply) && reply.accepted) {
      XdrReader r = reply.results;
      int32_t error, lid;
      uint32_t reason, port, size32;
      std::string_view bytes;
      // device_read's results, then create_link's, from the same bytes.
      XdrReader read = r;
      if (read.I32(&error) && read.U32(&reason)) read.Opaque(&bytes, 1024);
      r.I32(&error) && r.I32(&lid) && r.U32(&port) && r.U32(&size32);
    }
    Call call;
    DecodeCall(record, &call);
    std::string handle;
    kxvisa::vxi11::SrqChannel::DecodeSrq(record, &handle);
  }
  return 0;
}
