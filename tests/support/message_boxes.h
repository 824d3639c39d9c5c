#pragma once

#include <functional>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>

namespace quellix::testing {

struct ShownBox {
    QString title;
    QString text;
};

// Runs `action` while a timer closes every message box it opens; returns those boxes.
inline std::vector<ShownBox> closing_boxes(const std::function<void()>& action) {
    std::vector<ShownBox> boxes;
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, &closer, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes.push_back({box->windowTitle(), box->text()});
            box->done(QMessageBox::Ok);
        }
    });
    closer.start();
    action();
    closer.stop();
    return boxes;
}

}  // namespace quellix::testing
