#pragma once

// The root's list of directions: each pairs a formatter with an output
// device under an id unique in the list; records go to them in list order.
// A plain value: the root edits a copy under its mutex and swaps it in.
//
// Fatal: adding an invalid direction ("dir.Valid()") or a second one with the
// same id ("Dublicate direction: <id>").

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "QmLogV2/IFormatter.h"
#include "QmLogV2/IOutputDevice.h"

namespace QmLogV2
{
    class LogDirections
    {
    public:
        struct Direction
        {
            Direction() = default;
            Direction(std::string id, boost::shared_ptr<IFormatter> formatter, boost::shared_ptr<IOutputDevice> device)
                : m_id(std::move(id)), m_formatter(std::move(formatter)), m_device(std::move(device))
            {
            }

            // A non-empty id and both pointers set.
            bool Valid() const { return !m_id.empty() && m_formatter && m_device; }
            // "id '<id>'; formatter <class>[ '<info>']; device <class>[ '<info>']"
            std::wstring Info() const;

            std::string m_id;
            boost::shared_ptr<IFormatter> m_formatter;
            boost::shared_ptr<IOutputDevice> m_device;
        };

        using List = std::vector<Direction>;

        void Add(const Direction& dir);
        // False when no direction has the id; the others keep their order.
        bool Remove(const std::string& id);
        void Clear() { m_list.clear(); }

        // Null when no direction has the id.
        const Direction* Find(const std::string& id) const;
        const List& Items() const { return m_list; }

        // The directions' Info() joined with "\n".
        std::wstring Info() const;

    private:
        List m_list;
    };
}
