// The INI reader on files of many distinct names: every item, and every
// section, is checked against those before it. Each step of a series holds
// four times the lines: time per line (the reported complexity) should stay
// flat.

#include <cstdint>
#include <string>

#include <QStringList>
#include <benchmark/benchmark.h>

#include "Utils/Formats/IniFile.h"

namespace
{
    using LineSource = Utils::IniFile::ContDataSrc<QStringList, Utils::QtIniFile::ConvertFunctor>;

    void Load(benchmark::State& state, const QStringList& lines, bool sections)
    {
        const Utils::QtIniFile::ConvertFunctor conv("Windows-1251");
        Utils::IniFileConfig config;
        config.m_sectionsAllowed = sections;
        for (auto _ : state)
        {
            LineSource src(lines, conv);
            Utils::QtIniFile ini;
            ini.Load(src, config);
            benchmark::DoNotOptimize(ini.m_sections.Size());
        }
        state.SetComplexityN(state.range(0));
    }

    void BM_IniFileDistinctItems(benchmark::State& state)
    {
        QStringList lines;
        for (std::int64_t i = 0; i < state.range(0); ++i)
            lines.append(QString("item%1 = value").arg(i));
        Load(state, lines, false);
    }
    BENCHMARK(BM_IniFileDistinctItems)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

    void BM_IniFileDistinctSections(benchmark::State& state)
    {
        QStringList lines;
        for (std::int64_t i = 0; i < state.range(0); ++i)
            lines.append(QString("[section%1]").arg(i));
        Load(state, lines, true);
    }
    BENCHMARK(BM_IniFileDistinctSections)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
}
