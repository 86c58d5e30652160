/*
 * Reads an INI text line by line into sections that hold name and value items. Load drives the
 * work: SimplifyLine strips comments, a bracketed line opens a section, and any other line with
 * text left becomes an item of the section open at that time. Comment depth passes from line to
 * line, so the order of lines matters. Separate name sets detect duplicates, while lookups search
 * the lists and hand out plain pointers to objects the lists keep.
 */
#include "Utils/Formats/IniFile.h"

#include <memory>

#include <QByteArray>
#include <QTextCodec>
#include <boost/any.hpp>

#include "ESS/Raise.h"
#include "Utils/Text/StringUtils.h"

namespace Utils
{
    namespace
    {
        const char* const c_defaultSection = "default";

        bool IsAsciiLetter(char c)
        {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }

        bool IsAsciiDigit(char c)
        {
            return c >= '0' && c <= '9';
        }

        // True when marker occupies the positions [pos, pos + marker.size()) of text.
        template <class TString>
        bool MarkerAt(const TString& text, std::size_t pos, const TString& marker)
        {
            // Near the end of text, compare sees a shorter piece, which cannot equal the marker.
            // pos must not exceed text.size(), or compare throws.
            return text.compare(pos, marker.size(), marker) == 0;
        }
    }

    // ---------------------------------------------------------------------

    IniFileConfig::IniFileConfig()
        : m_lineComment("//"),
          m_blockCommentBegin("/*"),
          m_blockCommentEnd("*/"),
          m_quoteChar('"'),
          m_sectionsAllowed(false),
          m_duplicateSectionsAllowed(false),
          m_duplicateItemsAllowed(false)
    {
    }

    // ---------------------------------------------------------------------

    bool IniFileUtils::IdentificatorOK(const std::string& name)
    {
        // An empty name passes, which is why "[]" is accepted as a section header.
        if (name.empty())
            return true;
        if (!IsAsciiLetter(name[0]))
            return false;
        for (std::size_t i = 1; i < name.size(); ++i)
        {
            const char c = name[i];
            if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != ' ' && !CharIsSpecial(c))
                return false;
        }
        return true;
    }

    void IniFileUtils::VerifyIdentificator(const std::string& name, int line, const std::string& data)
    {
        if (!IdentificatorOK(name))
            ThrowParseError("Bad identificator " + name, line, data);
    }

    void IniFileUtils::ThrowParseError(const std::string& msg, int line, const std::string& data)
    {
        std::string text = msg;
        // A negative line means the place is unknown, and both line and data are left out. Load
        // counts from zero: with sections allowed, a first line "[a" reads "Bad section syntax at
        // 0; data: [a".
        if (line >= 0)
            text += " at " + std::to_string(line) + "; data: " + data;
        ESS::DoExceptionPayload<IniFileParseError>(ESS_LOCATION, ESS::ToWide(text), boost::any());
    }

    bool IniFileUtils::CharIsSpecial(char c)
    {
        return c == '_' || c == '-';
    }

    const char* IniFileUtils::ItemSep()
    {
        return "=";
    }

    template <class TString>
    TString IniFileUtils::CutComments(const TString& line, const TString& lineComment, const TString& blockCommentBegin,
                                      const TString& blockCommentEnd, typename TString::value_type quoteChar,
                                      int& depth, std::string& error)
    {
        // The appended blank lets an end marker at the very end be seen: the
        // end marker is recognised at the character after it.
        const TString text = TrimBlanks(line) + typename TString::value_type(' ');
        int quotes = 0;
        TString out;

        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == quoteChar)
                ++quotes;

            // An odd count means i is inside quotes, where no marker is looked for: x = "a//b" //
            // c becomes x = "a//b".
            if (quotes % 2 == 0)
            {
                if (MarkerAt(text, i, blockCommentBegin))
                    ++depth;

                // The size test keeps the unsigned subtraction from wrapping at the start of the
                // line.
                if (i >= blockCommentEnd.size() && MarkerAt(text, i - blockCommentEnd.size(), blockCommentEnd))
                {
                    if (depth <= 0)
                    {
                        // The empty result alone looks like a blank line, so the caller must test
                        // error first, as Load does.
                        error = "Can't close global comment";
                        return TString();
                    }
                    --depth;
                }

                // Checked at any depth: a line comment inside a block comment
                // ends the line, and the block stays open.
                if (MarkerAt(text, i, lineComment))
                    break;
            }

            if (depth <= 0)
                out += text[i];
        }

        return TrimBlanks(out);
    }

    // The template's body is not in a header, so a further string type needs its own instantiation
    // here.
    template std::string IniFileUtils::CutComments(const std::string&, const std::string&, const std::string&,
                                                   const std::string&, char, int&, std::string&);
    template std::wstring IniFileUtils::CutComments(const std::wstring&, const std::wstring&, const std::wstring&,
                                                    const std::wstring&, wchar_t, int&, std::string&);

    // ---------------------------------------------------------------------

    IniFileItem::IniFileItem(const std::string& line, int lineIndex, char quoteChar) : m_line(lineIndex)
    {
        // The first separator splits, so "a = b=c" is name "a" with value "b=c". Without one, the
        // whole line is the name and the value stays empty.
        const std::size_t sep = line.find(IniFileUtils::ItemSep());
        if (sep == std::string::npos)
        {
            m_name = line;
        }
        else
        {
            m_name = TrimBlanks(line.substr(0, sep));
            m_value = TrimBlanks(line.substr(sep + 1));
        }

        // One outer pair is removed, after trimming, so blanks inside the quotes survive. The size
        // test leaves a lone quote, which is both front and back, as it is.
        if (m_value.size() >= 2 && m_value.front() == quoteChar && m_value.back() == quoteChar)
            m_value = m_value.substr(1, m_value.size() - 2);
    }

    bool IniFileItem::AsBool(bool* pError) const
    {
        if (pError != nullptr)
            *pError = false;

        if (m_value == "0")
            return false;
        if (m_value == "1")
            return true;

        const std::string up = StringUpCase(m_value);
        if (up == "FALSE" || up == "F")
            return false;
        if (up == "TRUE" || up == "T")
            return true;

        // With no flag to set, an unknown value throws; with one, the caller gets false and must
        // look at the flag to tell it from a real false.
        if (pError == nullptr)
            ThrowConvertException("bool");
        *pError = true;
        return false;
    }

    void IniFileItem::ThrowConvertException(const std::string& typeName) const
    {
        // No blank before "in line": the text is kept as callers have always seen it.
        const std::string text = "Can't convert item's " + m_name + " value " + m_value + " to " + typeName +
                                 "in line " + std::to_string(m_line);
        ESS::DoExceptionPayload<ConvertException>(ESS_LOCATION, ESS::ToWide(text), boost::any());
    }

    // ---------------------------------------------------------------------

    IniFileSection::IniFileSection(const std::string& name) : m_name(name), m_items(true, false)
    {
        IniFileUtils::VerifyIdentificator(name, -1, std::string());
    }

    void IniFileSection::AddItem(IniFileItem* pItem, bool rejectDuplicates)
    {
        ESS_ASSERT(pItem != 0);
        // Takes ownership first, so the item is deleted if a step below throws; it is released
        // only once the list has it.
        std::unique_ptr<IniFileItem> item(pItem);
        const bool known = !m_itemNames.insert(item->m_name).second;
        if (rejectDuplicates && known)
            IniFileUtils::ThrowParseError("Duplicate item " + item->m_name, -1, std::string());
        m_items.Add(item.get());
        item.release();
    }

    IniFileItem* IniFileSection::FindItem(const std::string& name) const
    {
        // The match is exact and case-sensitive; of several items with one name, the lowest index
        // wins.
        for (std::size_t i = 0; i < m_items.Size(); ++i)
        {
            if (m_items[i]->m_name == name)
                return m_items[i];
        }
        return nullptr;
    }

    std::string IniFileSection::GetItemValue(const std::string& name, const char* pDefault) const
    {
        // An item present with an empty value returns that, not the default. A null pDefault marks
        // the item as required.
        if (const IniFileItem* pItem = FindItem(name))
            return pItem->m_value;
        if (pDefault == nullptr)
            ThrowItemNotFound(name);
        return pDefault;
    }

    void IniFileSection::ThrowItemNotFound(const std::string& name) const
    {
        ESS::DoExceptionPayload<ItemNotFound>(ESS_LOCATION, ESS::ToWide("Item not found, name " + name),
                                              boost::any());
    }

    // ---------------------------------------------------------------------

    IniFile::IniFile() : m_sections(true, false)
    {
    }

    // Nothing is cleared first, so a second Load adds to the sections of the first and meets their
    // names in the duplicate check.
    void IniFile::Load(IIniFileDataSource& src, const IniFileConfig& config)
    {
        int lineIndex = 0;
        int depth = 0;
        IniFileSection* pCurrent = nullptr;

        for (; !src.Eof(); ++lineIndex)
        {
            const std::string raw = src.ReadNextLine();
            std::string error;
            const std::string line = SimplifyLine(raw, config, depth, error);
            if (!error.empty())
                IniFileUtils::ThrowParseError(error, lineIndex, raw);
            if (line.empty())
                continue;

            if (line[0] == '[')
            {
                if (!config.m_sectionsAllowed)
                    IniFileUtils::ThrowParseError("Sections not allowed", lineIndex, raw);
                // A lone "[" fails here, so the line has at least two characters and size() - 2
                // cannot wrap. The name is not trimmed: "[ a ]" gives " a ", which is refused for
                // its leading blank.
                if (line.back() != ']')
                    IniFileUtils::ThrowParseError("Bad section syntax", lineIndex, raw);
                pCurrent = CreateAndRegisterSection(line.substr(1, line.size() - 2),
                                                    !config.m_duplicateSectionsAllowed);
                continue;
            }

            // Items ahead of any header go to the default section; a later "[default]" header is
            // then a duplicate and throws unless duplicate sections are allowed.
            if (pCurrent == nullptr)
                pCurrent = CreateAndRegisterSection(c_defaultSection, true);
            pCurrent->AddItem(new IniFileItem(line, lineIndex, config.m_quoteChar), !config.m_duplicateItemsAllowed);
        }

        if (pCurrent == nullptr)
            CreateAndRegisterSection(c_defaultSection, true);
    }

    std::string IniFile::SimplifyLine(const std::string& line, const IniFileConfig& config, int& depth,
                                      std::string& error)
    {
        return IniFileUtils::CutComments(line, config.m_lineComment, config.m_blockCommentBegin,
                                         config.m_blockCommentEnd, config.m_quoteChar, depth, error);
    }

    IniFileSection* IniFile::CreateAndRegisterSection(const std::string& name, bool rejectDuplicates)
    {
        if (rejectDuplicates && m_sectionNames.count(name) != 0)
            IniFileUtils::ThrowParseError("Duplicate section, name " + name, -1, std::string());

        // The constructor checks the name and may throw, so it runs before the name set or the
        // list changes. With duplicates allowed, a repeated header gets a section object of its
        // own instead of reopening the first.
        std::unique_ptr<IniFileSection> section(new IniFileSection(name));
        m_sectionNames.insert(name);
        m_sections.Add(section.get());
        return section.release();
    }

    IniFileSection* IniFile::SectionByName(const std::string& name) const
    {
        // Of several sections with one name, only the one at the lowest index is reachable here.
        for (std::size_t i = 0; i < m_sections.Size(); ++i)
        {
            if (m_sections[i]->m_name == name)
                return m_sections[i];
        }
        return nullptr;
    }

    void IniFile::ThrowSectionNotFound(const std::string& name) const
    {
        ESS::DoExceptionPayload<SectionNotFound>(ESS_LOCATION, ESS::ToWide("Section not found, name " + name),
                                                 boost::any());
    }

    // ---------------------------------------------------------------------

    QtIniFile::ConvertFunctor::ConvertFunctor(const char* pEncoding) : m_pCodec(nullptr)
    {
        ESS_ASSERT(pEncoding != 0);
        // Qt owns the codec, so the pointer is kept but not deleted.
        m_pCodec = QTextCodec::codecForName(pEncoding);
        ESS_ASSERT(m_pCodec != 0);
    }

    std::string QtIniFile::ConvertFunctor::operator()(const QString& line) const
    {
        ESS_ASSERT(m_pCodec != 0);
        const QByteArray bytes = m_pCodec->fromUnicode(line);
        // The bytes are taken as a C string, so the copy ends at the first zero byte.
        return std::string(bytes.constData());
    }
}
