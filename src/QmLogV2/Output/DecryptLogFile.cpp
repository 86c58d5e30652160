#include "QmLogV2/Output/DecryptLogFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QmLogV2/Output/LogScramble.h"
#include "Utils/Memory/ByteArray.h"

namespace QmLogV2
{
    namespace
    {
        namespace fs = boost::filesystem;

        constexpr std::size_t c_blockSize = 0x20000;
        const char* const c_decodedSuffix = "_dc.log";

        class FileHandle
        {
        public:
            explicit FileHandle(int fd) : m_fd(fd) {}
            ~FileHandle()
            {
                if (m_fd >= 0)
                    ::close(m_fd);
            }
            FileHandle(const FileHandle&) = delete;
            FileHandle& operator=(const FileHandle&) = delete;

            int Fd() const { return m_fd; }
            bool IsOpen() const { return m_fd >= 0; }

        private:
            const int m_fd;
        };

        // One read(2) that is not interrupted: its count, 0 at the end, -1 on an error.
        ssize_t ReadSome(int fd, void* p, std::size_t count)
        {
            for (;;)
            {
                const ssize_t n = ::read(fd, p, count);
                if (n >= 0 || errno != EINTR)
                    return n;
            }
        }

        // Up to count bytes, fewer only at the end of the input; -1 on an error.
        ssize_t ReadFull(int fd, std::uint8_t* p, std::size_t count)
        {
            std::size_t done = 0;
            while (done < count)
            {
                const ssize_t n = ReadSome(fd, p + done, count - done);
                if (n < 0)
                    return -1;
                if (n == 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            return static_cast<ssize_t>(done);
        }

        bool WriteFull(int fd, const std::uint8_t* p, std::size_t count)
        {
            while (count > 0)
            {
                const ssize_t n = ::write(fd, p, count);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                p += n;
                count -= static_cast<std::size_t>(n);
            }
            return true;
        }

        bool EndsWith(const std::string& text, const std::string& tail)
        {
            return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        }

        // The output is written to a new private file beside it and renamed
        // into place when decoding ends: never written through a link someone
        // planted under its name (the link itself is replaced), never opened
        // on a FIFO or a device, never over the input itself. The file is
        // made by whoever runs the decoder, for log files sent by others.
        class OutputFile
        {
        public:
            explicit OutputFile(const fs::path& output) : m_output(output)
            {
                std::string name = (output.parent_path() / ("." + output.filename().string() + ".XXXXXX")).string();
                m_fd = ::mkostemp(name.data(), O_CLOEXEC);
                if (m_fd >= 0)
                    m_temp = name;
            }

            ~OutputFile()
            {
                if (m_fd >= 0)
                    ::close(m_fd);
                if (!m_temp.empty())
                    ::unlink(m_temp.c_str());
            }

            OutputFile(const OutputFile&) = delete;
            OutputFile& operator=(const OutputFile&) = delete;

            bool IsOpen() const { return m_fd >= 0; }
            int Fd() const { return m_fd; }

            // Closes the file and renames it to the output's name; false (the
            // file removed) when that fails.
            bool Commit()
            {
                const int fd = m_fd;
                m_fd = -1;
                if (::close(fd) != 0 || ::rename(m_temp.c_str(), m_output.c_str()) != 0)
                    return false;
                m_temp.clear();
                return true;
            }

        private:
            const fs::path& m_output;
            std::string m_temp; // empty once renamed, or when none was made
            int m_fd = -1;
        };

        // What is under the output's name may be replaced: nothing, a file
        // that is not the input, or a link (replaced, never followed).
        bool MayReplace(const fs::path& output, const struct stat& input, std::string& error)
        {
            struct stat st;
            if (::lstat(output.c_str(), &st) != 0)
                return errno == ENOENT;
            if (S_ISLNK(st.st_mode))
                return true;
            if (!S_ISREG(st.st_mode))
                return false;
            if (st.st_dev == input.st_dev && st.st_ino == input.st_ino)
            {
                error = "Output file is the input file";
                return false;
            }
            return true;
        }

        class LogDecryptor
        {
        public:
            LogDecryptor(const fs::path& input, const fs::path& output) : m_input(input), m_output(output) {}

            std::string Do()
            {
                const FileHandle in(::open(m_input.c_str(), O_RDONLY | O_CLOEXEC));
                if (!in.IsOpen())
                    return "Can't open input file";
                struct stat inputStat;
                if (::fstat(in.Fd(), &inputStat) != 0)
                    return "Can't open input file";

                // Read, not sized: a pipe has no size.
                std::uint8_t header[Detail::c_logzHeaderSize];
                const ssize_t headerSize = ReadFull(in.Fd(), header, sizeof(header));
                if (headerSize < 0)
                    return "Error read block";
                if (headerSize != static_cast<ssize_t>(sizeof(header)))
                    return "Bad size";
                if (std::memcmp(header, Detail::c_logzHeader, Detail::c_logzMagicSize) != 0)
                    return "Bad header";
                if (std::memcmp(header, Detail::c_logzHeader, sizeof(header)) != 0)
                    return "Bad version";

                std::string replaceError = "Can't open output file";
                if (!MayReplace(m_output, inputStat, replaceError))
                    return replaceError;
                OutputFile out(m_output);
                if (!out.IsOpen())
                    return "Can't open output file";
                // What was decoded before a failure stays, as it would in a
                // file written in place.
                const std::string error = Decode(in.Fd(), out.Fd());
                // Checked again: the name may have changed while the input was read.
                if (!MayReplace(m_output, inputStat, replaceError) || !out.Commit())
                    return error.empty() ? replaceError : error;
                return error;
            }

        private:
            static std::string Decode(int in, int out)
            {
                static const std::uint8_t c_bom[] = {0xEF, 0xBB, 0xBF};
                if (!WriteFull(out, c_bom, sizeof(c_bom)))
                    return "Can't write BOM to output file";
                Detail::StreamTransform transform;
                std::vector<std::uint8_t> buffer(c_blockSize);
                // A short read is no end: only the end of the input is.
                for (;;)
                {
                    const ssize_t n = ReadSome(in, buffer.data(), buffer.size());
                    if (n < 0)
                        return "Error read block";
                    if (n == 0)
                        return std::string();
                    const Utils::ByteArray block = transform.BlockProcess(buffer.data(), static_cast<std::size_t>(n));
                    if (!WriteFull(out, block.Data(), block.Size()))
                        return "Error write block";
                }
            }

            const fs::path& m_input;
            const fs::path& m_output;
        };
    }

    std::string DecryptLogFile(const fs::path& input, const fs::path& output)
    {
        return LogDecryptor(input, output).Do();
    }

    fs::path DecodedLogName(const fs::path& input)
    {
        return input.parent_path() / (input.stem().string() + c_decodedSuffix);
    }

    int LogDecr(const Utils::ArgStringList& args)
    {
        if (args.size() != 1)
        {
            std::cout << "Please, pass encrypted log name as first arg!" << std::endl;
            return -1;
        }
        const fs::path input(args.front());
        const fs::path output = DecodedLogName(input);
        const std::string error = DecryptLogFile(input, output);
        if (!error.empty())
        {
            std::cout << "Error: " << error << std::endl;
            return 1;
        }
        std::cout << "File saved as " << output.string() << std::endl;
        return 0;
    }

    int LogDecrPath(const Utils::ArgStringList& args)
    {
        if (args.size() != 1)
        {
            std::cout << "Please, pass path with encrypted logs as first arg!" << std::endl;
            return -1;
        }
        // A snapshot: the outputs written below must not join the walk.
        std::vector<fs::path> files;
        boost::system::error_code ec;
        for (fs::directory_iterator it(fs::path(args.front()), ec), end; !ec && it != end; it.increment(ec))
        {
            const fs::path& file = it->path();
            const std::string name = file.string();
            boost::system::error_code statusError;
            if (EndsWith(name, ".log") && !EndsWith(name, c_decodedSuffix) &&
                fs::is_regular_file(fs::status(file, statusError)))
                files.push_back(file);
        }
        if (ec)
        {
            std::cout << "Error: Can't open directory" << std::endl;
            return 1;
        }
        std::sort(files.begin(), files.end());

        for (const fs::path& file : files)
        {
            const fs::path output = DecodedLogName(file);
            const std::string error = DecryptLogFile(file, output);
            if (!error.empty())
            {
                std::cout << "Error: " << error << std::endl;
                return 1;
            }
            std::cout << "File " << file.filename().string() << " saved as " << output.string() << std::endl;
        }
        return 0;
    }

    Utils::AppEntryItem g_entry("LogDecr", &LogDecr, true);
    Utils::AppEntryItem g_entryPath("LogDecrPath", &LogDecrPath, true);
}
