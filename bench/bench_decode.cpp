// The floor under a picture command's latency: decoding a picture file at the
// picture area's size, and nothing else.
//
//   bench_decode FILE [repeats] [memo|miss]   prints the median and p90 in milliseconds
//
// With "memo", the picture memo is used as the program uses it: the first
// load decodes, every later one reads the file and finds its bytes known.
// With "miss", every load goes through an empty memo: what the memo costs a
// picture never seen before.

#include "common/mediafile.h"
#include "pictures/pictureloader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_decode FILE [repeats]\n");
        return 2;
    }
    const QFileInfo file(QString::fromLocal8Bit(argv[1]));
    const veltrano::MediaFolder folder(file.absolutePath());
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 30;
    const bool withMemo = argc > 3 && qstrcmp(argv[3], "memo") == 0;
    const bool missing = argc > 3 && qstrcmp(argv[3], "miss") == 0;
    veltrano::PictureMemo memo;
    if (withMemo)
        veltrano::loadPicture(folder, file.fileName(), QSize(953, 593),
                              veltrano::pictureBounds::decodeTime, &memo);
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        if (missing)
            memo.clear();
        QElapsedTimer clock;
        clock.start();
        const QImage picture = veltrano::loadPicture(folder, file.fileName(), QSize(953, 593),
                                                     veltrano::pictureBounds::decodeTime,
                                                     withMemo || missing ? &memo : nullptr);
        ms.push_back(clock.nsecsElapsed() / 1e6);
        if (picture.isNull())
            return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f %.3f\n", ms[ms.size() / 2], ms[std::size_t(double(ms.size() - 1) * 0.9)]);
    return 0;
}
