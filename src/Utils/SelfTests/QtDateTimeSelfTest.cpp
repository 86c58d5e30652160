#include <iostream>

#include <QDateTime>

#include "Platform/Thread.h"
#include "Utils/SelfTests/SelfTests.h"
#include "Utils/Time/QtDateTime.h"

namespace Utils
{
    void DtCaptureVisualCheck()
    {
        // A reader expects the milliseconds to move on by about 200 a line.
        for (int i = 0; i < 32; ++i)
        {
            const QtDateTime now(QDateTime::currentDateTime());
            std::cout << now.GetDate().ToString("d.M.yyyy") << ' ' << now.GetTime().ToString("H:mm:ss.zzz")
                      << std::endl;
            Platform::ThreadSleep(200);
        }
    }
}
