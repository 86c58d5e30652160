#pragma once

// The argument of the client-side control transport factory: which transport
// to make and what it needs. A default-made ClientMbcTranspArg holds NoneArg.
// Plain values; copy them into whatever thread makes the transport.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/variant.hpp>

#include "QmNet/HostAddr.h"

namespace MediaBridgeControl
{
    class IMbcTransp;
    struct MbcTranspCtorParams;

    // No transport-specific argument.
    struct NoneArg
    {
    };

    // The TCP server to connect to.
    struct TcpClientArg
    {
        QmNet::HostAddr address;
    };

    // The shared-memory segment and how its rings are cut for single writes:
    // pieces of buff / chunks bytes.
    struct ShMemArg
    {
        // The sizes of the application set-up's mode: 65536 bytes in 4 chunks
        // for Softphone, Bridge and VdiModule, 16384 in 1 for VdiModuleLodestar
        // and above. Needs the set-up; a process without it fills the record
        // itself. Fatal: an empty name ("!shMemName.empty()").
        static ShMemArg GetShMemArg(const std::string& shMemName);

        // "name '<name>' buff '<buff>' chunks '<chunks>'".
        std::wstring ToString() const;

        std::string name;         // the segment's name, never empty
        std::uint32_t buff = 0;   // ring size in bytes
        std::uint32_t chunks = 0; // pieces a ring is cut into for single writes
        // A client's folder of the server's key file (system encoding);
        // empty: the temporary directory (TMPDIR), which the server's process
        // hands the client process it starts. Not used by a server, which
        // makes its own.
        std::string keyDir;
    };

    using ClientMbcTranspArg = boost::variant<NoneArg, TcpClientArg, ShMemArg>;

    // Makes the transport that params.arg asks for, bound to params.thread;
    // empty when none can be made. Defined by the channel transport.
    std::unique_ptr<IMbcTransp> CreateClientMbcTransport(const MbcTranspCtorParams& params);
}
