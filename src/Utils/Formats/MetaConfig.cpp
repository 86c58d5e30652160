/*
 * Reads and writes settings as lines of the form "name = value". MetaConfigLoader parses the lines
 * into pairs, joining continued lines and refusing repeated names; MetaConfig then looks up the
 * field for each pair and hands it the value's text, which ConfigField converts to its type.
 * Saving goes the other way, from fields to lines that the loader's syntax fits. Complete has to
 * be called on a MetaConfig before it loads, saves or lists its fields. Bad input of any kind
 * found here is reported by exceptions sent through one Throw helper.
 */
#include "Utils/Formats/MetaConfig.h"

#include <boost/any.hpp>

#include "ESS/Raise.h"

namespace Utils
{
    namespace
    {
        // The continuation mark at the end of a line.
        const QString CNewLineSep = QStringLiteral("\\");

        // The first one in a line ends its content wherever it stands, also within a value: "a =
        // x//y" gives the value "x".
        const QString c_commentMark = QStringLiteral("//");

        template <class TException> [[noreturn]] void Throw(const QString& message)
        {
            ESS::DoExceptionPayload<TException>(ESS_LOCATION, ESS::ToWide(message.toUtf8().toStdString()),
                                                boost::any());
        }

        // Expects a line number counted from 1 and the line as it was read, comment included, so
        // that the message matches what the user sees in the text.
        [[noreturn]] void ThrowForLine(bool duplicate, int lineNumber, const QString& line)
        {
            const QString message = QStringLiteral("Line ") + QString::number(lineNumber) + QStringLiteral(": ") + line;
            if (duplicate)
                Throw<MetaConfigLoader::DuplicateName>(message);
            Throw<MetaConfigLoader::SyntaxError>(message);
        }

        // Removes a final continuation mark and trims what is left; the flag
        // tells whether the mark was there.
        void RemoveContinuationMark(QString& text, bool& continues)
        {
            continues = text.endsWith(CNewLineSep);
            if (continues)
                text = text.left(text.size() - CNewLineSep.size()).trimmed();
        }

        // Has no general body: a new field type needs its own word here, besides a ToText overload
        // and a conversion from text.
        template <class T> const char* TypeWord();

        template <> const char* TypeWord<QString>()
        {
            return "string";
        }

        template <> const char* TypeWord<int>()
        {
            return "integer";
        }

        template <> const char* TypeWord<bool>()
        {
            return "boolean";
        }

        QString ToText(const QString& value)
        {
            return value;
        }

        QString ToText(int value)
        {
            return QString::number(value, 10);
        }

        // The words written here must stay among those that FieldConv<bool> accepts, or a saved
        // flag could not be loaded again.
        QString ToText(bool value)
        {
            return value ? QStringLiteral("true") : QStringLiteral("false");
        }

        // Being no template, this overload wins over the one below for QString, so strings are
        // taken as they are and need no FieldConv.
        void FromText(const QString& text, QString& value)
        {
            value = text;
        }

        template <class T> void FromText(const QString& text, T& value)
        {
            FieldConv<T>::fromString(text, value);
        }
    } // namespace

    // ---------------------------------------------------------------------

    MetaConfigLoader::MetaConfigLoader(StringList lines, bool namesIgnoreCase)
    {
        // A throw from Load leaves no loader behind, so one that was constructed has parsed all
        // its lines.
        Load(lines, namesIgnoreCase);
    }

    const QString& MetaConfigLoader::NameAt(std::size_t index) const
    {
        ESS_ASSERT(index < m_pairs.size());
        return m_pairs[index].m_name;
    }

    const QString& MetaConfigLoader::ValueAt(std::size_t index) const
    {
        ESS_ASSERT(index < m_pairs.size());
        return m_pairs[index].m_value;
    }

    // With ignoreCase both sides are uppercased before the comparison. It sees only pairs already
    // stored, which matters to the order of steps in Load.
    bool MetaConfigLoader::NameExists(const QString& name, bool ignoreCase) const
    {
        const QString wanted = ignoreCase ? name.toUpper() : name;
        for (const Pair& pair : m_pairs)
        {
            if ((ignoreCase ? pair.m_name.toUpper() : pair.m_name) == wanted)
                return true;
        }
        return false;
    }

    // Keeps one pending pair and a flag for an open continuation; the pair is stored once no
    // further line can add to it. With the lines "a = 1, \" and "2", the first leaves "1," pending
    // and the second completes it, so a gets "1,2". Each piece is trimmed, so the join adds no
    // space.
    void MetaConfigLoader::Load(const StringList& lines, bool namesIgnoreCase)
    {
        Pair pending;
        bool continues = false;

        for (int i = 0; i < lines.size(); ++i)
        {
            const QString& line = lines[i];
            QString text = line.trimmed();
            const int comment = text.indexOf(c_commentMark);
            if (comment >= 0)
                text = text.left(comment).trimmed();
            // A blank or comment-only line leaves an open continuation open, so it may stand
            // between the pieces of a value.
            if (text.isEmpty())
                continue;

            int sep = text.indexOf(QLatin1Char('='));
            if (sep < 0)
            {
                // A line without '=' has meaning only as the rest of a value; anywhere else it is
                // a syntax error.
                if (!continues)
                    ThrowForLine(false, i + 1, line);
                RemoveContinuationMark(text, continues);
                pending.m_value += text;
            }
            else
            {
                // A line with '=' starts a new pair even after a continuation mark, so the pending
                // one ends here. It is stored before the name check below, which would otherwise
                // miss a repeat of that very name.
                if (continues)
                    m_pairs.push_back(pending);
                RemoveContinuationMark(text, continues);
                // Only the end was cut, and never the '=' itself.
                sep = text.indexOf(QLatin1Char('='));
                // Split at the first '=', so later ones belong to the value: "a = b = c" gives a
                // the value "b = c".
                const QString name = text.left(sep).trimmed();
                if (NameExists(name, namesIgnoreCase))
                    ThrowForLine(true, i + 1, line);
                pending.m_name = name;
                pending.m_value = text.mid(sep + 1).trimmed();
            }

            if (!continues)
                m_pairs.push_back(pending);
        }

        // A continuation open at the end keeps what was read.
        if (continues)
            m_pairs.push_back(pending);
    }

    // ---------------------------------------------------------------------

    template <> void FieldConv<int>::fromString(const QString& text, int& value)
    {
        bool ok = false;
        // Base 10 is fixed, so "010" is read as 10 and "0x10" is refused.
        value = text.toInt(&ok, 10);
        if (!ok)
            MetaConfig::ThrowBadConversionFromString(text);
    }

    template <> void FieldConv<bool>::fromString(const QString& text, bool& value)
    {
        // Uppercasing makes "True" and "t" acceptable, and it is this uppercased text that the
        // exception shows. The value is not touched when the text is refused.
        const QString up = text.toUpper();
        if (up == QLatin1String("1") || up == QLatin1String("TRUE") || up == QLatin1String("T"))
            value = true;
        else if (up == QLatin1String("0") || up == QLatin1String("FALSE") || up == QLatin1String("F"))
            value = false;
        else
            MetaConfig::ThrowBadConversionFromString(up);
    }

    template <class T>
    ConfigField<T>::ConfigField(T& value, const QString& name, const QString& description)
        : m_value(value), m_name(name), m_description(description)
    {
    }

    template <class T> QString ConfigField<T>::getName() const
    {
        return m_name;
    }

    template <class T> QString ConfigField<T>::getDescription() const
    {
        return m_description;
    }

    // Gives, for example, "Port (integer) -- listening port", or just "Port (integer)" when the
    // description is empty.
    template <class T> QString ConfigField<T>::getInfo() const
    {
        QString info = m_name + QStringLiteral(" (") + QLatin1String(TypeWord<T>()) + QStringLiteral(")");
        if (!m_description.isEmpty())
            info += QStringLiteral(" -- ") + m_description;
        return info;
    }

    // An integer field Port holding 80 gives "Port = 80 // listening port"; the loader cuts the
    // comment, splits at '=' and trims, which gives back Port and 80.
    template <class T> QString ConfigField<T>::getInSaveFormat() const
    {
        // The loader reads the description back as a comment.
        QString line = m_name + QStringLiteral(" = ") + get();
        if (!m_description.isEmpty())
            line += QStringLiteral(" // ") + m_description;
        return line;
    }

    template <class T> QString ConfigField<T>::get() const
    {
        return ToText(m_value);
    }

    // For int and bool, text that does not convert throws BadConversion; a QString field takes any
    // text.
    template <class T> void ConfigField<T>::set(const QString& value)
    {
        FromText(value, m_value);
    }

    // The member bodies are defined in this source file, so other code can link only against the
    // types instantiated here.
    template class ConfigField<QString>;
    template class ConfigField<int>;
    template class ConfigField<bool>;

    // ---------------------------------------------------------------------

    MetaConfig::MetaConfig(bool namesIgnoreCase) : m_completed(false), m_namesIgnoreCase(namesIgnoreCase)
    {
    }

    MetaConfig::~MetaConfig() = default;

    // Meant to be called once: a second call fails the assertion, and nothing here clears the flag
    // again.
    void MetaConfig::Complete()
    {
        ESS_ASSERT(!m_completed);
        m_completed = true;
    }

    // Returns the first match, or nullptr for an unknown name. The field still belongs to
    // m_fields, so the caller must not delete it.
    IConfigField* MetaConfig::FindByName(const QString& name, bool ignoreCase) const
    {
        const QString wanted = ignoreCase ? name.toUpper() : name;
        for (const std::unique_ptr<IConfigField>& field : m_fields)
        {
            if ((ignoreCase ? field->getName().toUpper() : field->getName()) == wanted)
                return field.get();
        }
        return nullptr;
    }

    // Pairs are applied in the order of the lines, and fields that the loader does not name are
    // not touched. When a pair throws, the fields set before it keep their new values. If the
    // loader told names apart by case and this object does not, "Port" and "PORT" reach the same
    // field and the later one wins.
    void MetaConfig::LoadFrom(const MetaConfigLoader& loader)
    {
        ESS_ASSERT(m_completed);
        for (std::size_t i = 0; i < loader.Size(); ++i)
        {
            IConfigField* pField = FindByName(loader.NameAt(i), m_namesIgnoreCase);
            if (pField == nullptr)
                Throw<UnknownFieldName>(loader.NameAt(i));
            pField->set(loader.ValueAt(i));
        }
    }

    // Appends in field order and does not clear lines, so what the caller put there stays in
    // front.
    void MetaConfig::SaveTo(StringList& lines) const
    {
        ESS_ASSERT(m_completed);
        for (const std::unique_ptr<IConfigField>& field : m_fields)
            lines.append(field->getInSaveFormat());
    }

    QString MetaConfig::ListAllFields() const
    {
        ESS_ASSERT(m_completed);
        QString text;
        for (const std::unique_ptr<IConfigField>& field : m_fields)
            text += field->getInfo() + QLatin1Char('\n');
        return text;
    }

    // The message holds only the refused text, since the conversions that call this do not know
    // the field's name.
    void MetaConfig::ThrowBadConversionFromString(const QString& text)
    {
        Throw<BadConversion>(QStringLiteral("String: ") + text);
    }
} // namespace Utils
