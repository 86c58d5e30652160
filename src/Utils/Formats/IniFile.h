#pragma once

// INI text as an object model: sections in input order, each with its items
// in input order. Names and values are narrow strings in the file's code page;
// every lookup is exact and case-sensitive and returns the first match.
//
// Reading a file:
//   Utils::StringList lines;
//   lines.LoadFromFile(path, "Windows-1251");
//   Utils::QtIniFile::ConvertFunctor conv("Windows-1251");
//   Utils::IniFile::ContDataSrc<QStringList, Utils::QtIniFile::ConvertFunctor> src(lines, conv);
//   Utils::QtIniFile ini;
//   ini.Load(src, Utils::IniFileConfig());
//
// Comments: a line-comment marker ends the line; block comments nest and may
// span lines; inside quotes neither is recognised. Line numbers in messages
// are 0-based and count every line read, empty and comment lines included.
//
// Lifecycle and threads: an IniFile is filled by one Load on one thread and
// afterwards only read, so concurrent readers need no lock. Load throws
// IniFileParseError for bad input and leaves what it added before the
// failing line; callers discard the object then.
//
// Fatal: a null code page name or one Qt has no codec for ("pEncoding != 0",
// "m_pCodec != 0"), reading past the end of a ContDataSrc ("!Eof()"), a null
// item handed to AddItem ("pItem != 0"), an index out of range in m_sections
// or m_items.

#include <string>
#include <unordered_set>

#include <QString>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/ManagedList.h"

class QTextCodec;

namespace Utils
{
    // Parse settings; the markers must not be empty.
    struct IniFileConfig
    {
        IniFileConfig();

        std::string m_lineComment;
        std::string m_blockCommentBegin;
        std::string m_blockCommentEnd;
        char m_quoteChar;
        bool m_sectionsAllowed;
        bool m_duplicateSectionsAllowed;
        bool m_duplicateItemsAllowed;
    };

    class IniFileParseError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    class IniFileUtils
    {
    public:
        // Empty, or an ASCII letter followed by ASCII letters, digits, blanks,
        // '_' and '-'.
        static bool IdentificatorOK(const std::string& name);

        // Throws "Bad identificator <name>" through ThrowParseError.
        static void VerifyIdentificator(const std::string& name, int line, const std::string& data);

        // The message, then " at <line>; data: <data>" when line >= 0.
        [[noreturn]] static void ThrowParseError(const std::string& msg, int line, const std::string& data);

        static bool CharIsSpecial(char c);
        static const char* ItemSep();

        // The comment scan of SimplifyLine, for narrow and wide lines alike
        // (instances: std::string, std::wstring): the line without comments,
        // trimmed. depth is the block-comment nesting carried from line to
        // line; an end marker outside any block comment sets error and gives
        // an empty string.
        template <class TString>
        static TString CutComments(const TString& line, const TString& lineComment, const TString& blockCommentBegin,
                                   const TString& blockCommentEnd, typename TString::value_type quoteChar, int& depth,
                                   std::string& error);
    };

    class IniFileItem
    {
    public:
        class ConvertException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // line is a simplified line: the name is the trimmed text before the
        // first '=' (the whole line without one), the value the trimmed text
        // after it, with one pair of enclosing quote characters removed.
        IniFileItem(const std::string& line, int lineIndex, char quoteChar);

        // "0", "1" and, in any letter case, "true", "t", "false", "f". Other
        // values give false and set *pError, or throw ConvertException when
        // pError is null.
        bool AsBool(bool* pError = nullptr) const;

        [[noreturn]] void ThrowConvertException(const std::string& typeName) const;

        std::string m_name;
        std::string m_value;
        int m_line;
    };

    class IniFileSection
    {
    public:
        class ItemNotFound : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Throws IniFileParseError when the name fails the identificator check.
        explicit IniFileSection(const std::string& name);

        // Takes ownership of pItem in every case; with rejectDuplicates a
        // second item of one name is deleted and IniFileParseError thrown.
        // The check looks the name up among those AddItem was given, so it
        // costs the same however many items came before (items put into
        // m_items directly escape it).
        void AddItem(IniFileItem* pItem, bool rejectDuplicates);

        IniFileItem* FindItem(const std::string& name) const;

        // The found item's value; otherwise pDefault, or ItemNotFound when
        // pDefault is null.
        std::string GetItemValue(const std::string& name, const char* pDefault = nullptr) const;

        [[noreturn]] void ThrowItemNotFound(const std::string& name) const;

        std::string m_name;
        ManagedList<IniFileItem> m_items;

    private:
        std::unordered_set<std::string> m_itemNames; // of every item AddItem kept
    };

    // The line source of IniFile::Load.
    class IIniFileDataSource : public IBasicInterface
    {
    public:
        virtual bool Eof() const = 0;
        virtual std::string ReadNextLine() = 0;
    };

    class IniFile
    {
    public:
        class SectionNotFound : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Lines of a container, each turned into narrow text by conv. Both
        // the container and conv must outlive the source.
        template <class TCont, class TConvFunc>
        class ContDataSrc : public IIniFileDataSource
        {
        public:
            ContDataSrc(const TCont& cont, const TConvFunc& conv)
                : m_conv(conv), m_curr(cont.cbegin()), m_end(cont.cend())
            {
            }

            bool Eof() const override { return m_curr == m_end; }

            std::string ReadNextLine() override
            {
                ESS_ASSERT(!Eof());
                std::string line = m_conv(*m_curr);
                ++m_curr;
                return line;
            }

        private:
            const TConvFunc& m_conv;
            typename TCont::const_iterator m_curr;
            const typename TCont::const_iterator m_end;
        };

        IniFile();
        // Owners may hold a QtIniFile through this base.
        virtual ~IniFile() = default;

        IniFile(const IniFile&) = delete;
        IniFile& operator=(const IniFile&) = delete;

        // Called once, on an empty object. Afterwards there is at least one
        // section; lines before the first header (or all lines, when sections
        // are not allowed) go to a section named "default".
        void Load(IIniFileDataSource& src, const IniFileConfig& config);

        // The line without comments and trimmed. depth is the block-comment
        // nesting carried from line to line; an end marker outside any block
        // comment sets error and returns an empty string.
        static std::string SimplifyLine(const std::string& line, const IniFileConfig& config, int& depth,
                                        std::string& error);

        // With rejectDuplicates an existing name throws IniFileParseError;
        // the check looks the name up as AddItem's does.
        IniFileSection* CreateAndRegisterSection(const std::string& name, bool rejectDuplicates);

        IniFileSection* SectionByName(const std::string& name) const;

        [[noreturn]] void ThrowSectionNotFound(const std::string& name) const;

        ManagedList<IniFileSection> m_sections;

    private:
        std::unordered_set<std::string> m_sectionNames; // of every section CreateAndRegisterSection made
    };

    // An IniFile read from a QStringList, each line encoded back into the
    // file's code page.
    class QtIniFile : public IniFile
    {
    public:
        class ConvertFunctor
        {
        public:
            // The codec is Qt's process-wide one and is not owned.
            explicit ConvertFunctor(const char* pEncoding);

            // The encoded line up to its first zero byte; characters the code
            // page lacks are replaced as the codec does.
            std::string operator()(const QString& line) const;

        private:
            QTextCodec* m_pCodec;
        };
    };
}
