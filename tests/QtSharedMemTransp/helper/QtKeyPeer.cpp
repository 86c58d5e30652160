// A media bridge built on Qt, as it joins a server's segment: by the segment's
// name (QSharedMemory::setKey), its key files in the folder given as TMPDIR,
// where Qt also makes or opens the System V semaphore it takes around the
// attach and detach, and waits on without a time limit.
//     QtKeyPeer <name> <bytes>
// Lines on standard output:
//   attached           Qt's attach returned
//   sent               joined as the link's client (Endpoint.h), the bytes
//                      are in its ring
//   detached           after the end of its input, Qt's own detach returned
//   error <text>       and exit status 1
// Exit status 0 after "detached".

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

#include <QSharedMemory>
#include <QString>

#include "QtSharedMemTransp/Endpoint.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Text/StringConv.h"

namespace
{
    namespace Transp = QtSharedMemTransp;

    void Line(const std::string& text)
    {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    int Fail(const std::string& text)
    {
        Line("error " + text);
        return 1;
    }
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return Fail("usage: QtKeyPeer <name> <bytes>");
    QSharedMemory mem;
    mem.setKey(QString::fromLocal8Bit(argv[1]));
    if (!mem.attach(QSharedMemory::ReadWrite))
        return Fail("attach: " + mem.errorString().toStdString());
    Line("attached");

    Transp::ClientProfile profile;
    profile.m_name = L"QtKeyPeer";
    bool sent = false;
    Transp::Endpoint end(false, profile, [&sent](const Transp::EventVariant& event) {
        sent = sent || std::holds_alternative<Transp::Event::SendBuffEmpty>(event);
    });
    end.Attach(static_cast<std::uint8_t*>(mem.data()), static_cast<std::size_t>(mem.size()),
               Transp::Endpoint::Clock::now());
    if (end.GetStatus().m_state != Transp::Status::State::Connected)
        return Fail("join: " + Utils::WstringToUtf8(end.GetStatus().ToString()));
    const std::string bytes = argv[2];
    end.Send(Utils::ByteArray(bytes.data(), bytes.size()));
    if (!sent)
        return Fail("send: the bytes do not fit the ring");
    Line("sent");

    while (std::cin.get() != std::char_traits<char>::eof())
    {
    }
    if (!mem.detach())
        return Fail("detach: " + mem.errorString().toStdString());
    Line("detached");
    return 0;
}
