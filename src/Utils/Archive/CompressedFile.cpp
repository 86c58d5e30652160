/*
 * Streams one file through a Boost gzip filter into another, in pieces of 4096 bytes. The
 * constructor only stores the two paths; MakeDest does all the work, and standard exceptions or
 * stream errors during the copy end in a single FileError.
 */
#include "Utils/Archive/CompressedFile.h"

#include <boost/any.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "ESS/Raise.h"

namespace Utils
{
    namespace
    {
        const std::streamsize c_pieceSize = 4096;

        [[noreturn]] void ThrowFileError(const std::wstring& what, const boost::filesystem::path& path)
        {
            ESS::DoExceptionPayload<CompressedFile::FileError>(ESS_LOCATION, what + path.wstring(), boost::any());
        }
    } // namespace

    CompressedFile::CompressedFile(const std::wstring& source, const std::wstring& dest)
        : m_source(source), m_dest(dest), m_flag(false)
    {
    }

    void CompressedFile::MakeDest(bool flag)
    {
        m_flag = flag;
        const boost::filesystem::path sourcePath(m_source);
        const boost::filesystem::path destPath(m_dest);

        boost::filesystem::ifstream source(sourcePath, std::ios::in | std::ios::binary);
        if (!source)
            ThrowFileError(L"Can't open source file ", sourcePath);
        // Opened after the source, so a source that cannot be opened leaves an existing
        // destination untouched; from here on its old content is gone.
        boost::filesystem::ofstream dest(destPath, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!dest)
            ThrowFileError(L"Can't open destination file ", destPath);

        bool copied = false;
        try
        {
            boost::iostreams::filtering_ostream out;
            out.push(boost::iostreams::gzip_compressor(boost::iostreams::gzip_params(), c_pieceSize), c_pieceSize);
            // The chain refers to dest without owning it; dest is declared outside the try block
            // and so outlives the chain.
            out.push(dest, c_pieceSize);
            boost::iostreams::copy(source, out, c_pieceSize);
            // Only bad() marks a failed read, because reaching the end of the source normally sets
            // the eof and fail bits.
            copied = !source.bad() && dest.flush().good();
        }
        catch (const std::exception&)
        {
            copied = false;
        }
        if (!copied)
            ThrowFileError(L"Can't write the compressed copy of " + sourcePath.wstring() + L" to ", destPath);
    }
} // namespace Utils
