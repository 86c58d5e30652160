#pragma once

// Every record of the process's log tree as a note "<node> <tag>: <text>"
// (text as UTF-8) on a NoteBoard, for tests that wait for what code on other
// threads logs. A direction of its own on the default root while it lives.

#include <string>

#include <boost/make_shared.hpp>

#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/IFormatter.h"
#include "QmLogV2/LogDirections.h"
#include "QmLogV2/Output/DevNull.h"
#include "Support/NoteBoard.h"
#include "Utils/Text/StringConv.h"

class RecordBoard
{
public:
    explicit RecordBoard(TestSupport::NoteBoard& board)
    {
        QmLogV2::Instance().ChangeDirections([&board](QmLogV2::LogDirections& dirs) {
            dirs.Add(QmLogV2::LogDirections::Direction(c_id, boost::make_shared<Formatter>(board),
                                                       boost::make_shared<QmLogV2::DevNull>()));
        });
    }

    ~RecordBoard()
    {
        QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove(c_id); });
    }

    RecordBoard(const RecordBoard&) = delete;
    RecordBoard& operator=(const RecordBoard&) = delete;

    // Every level on every node, trace-once and per-packet records included.
    static void AllLevelsOn() { QmLogV2::RootNode().SetLevel(~QmLogV2::LogLevelMask{0}, true); }

private:
    static constexpr const char* c_id = "record-board";

    // Called under the root's mutex; the board takes only its own.
    class Formatter : public QmLogV2::IFormatter
    {
    public:
        explicit Formatter(TestSupport::NoteBoard& board) : m_board(board) {}

        std::wstring Format(const QmLogV2::LogRecord& record) const override
        {
            m_board.Note(record.Path() + " " + record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
            return std::wstring();
        }
        std::wstring Header() const override { return std::wstring(); }
        std::wstring Footer() const override { return std::wstring(); }

    private:
        TestSupport::NoteBoard& m_board;
    };
};
