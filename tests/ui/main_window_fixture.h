#pragma once

#include "fixtures/recorder_host.h"
#include "fixtures/temp_folder.h"
#include "ui/main_window/velmarch.h"

#include <QFile>

#include <memory>

namespace corvala::test {

// A started main window in a temporary program folder that holds a 600000-byte Muxman.exe.
struct StartedWindow
{
    TempFolder folder;
    RecorderHost host;
    std::unique_ptr<Velmarch> window;

    explicit StartedWindow(bool withMuxman = true)
    {
        if (withMuxman)
            folder.write(QStringLiteral("Muxman.exe"), QByteArray(600000, 'M'));
    }
    Velmarch &start()
    {
        window = std::make_unique<Velmarch>(host, folder.path());
        window->startup();
        return *window;
    }
};

} // namespace corvala::test
