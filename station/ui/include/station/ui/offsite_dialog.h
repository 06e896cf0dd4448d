// Off-site Copies: where the station keeps copies of its event records and pictures (an
// S3-compatible store), what it copies, how fast, for how long, and a Test that writes, reads
// back and deletes a small object and says what failed.
#pragma once

#include "common/service_settings.h"
#include "platform/main_thread_relay.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace vantry::station::offsite {
struct OffsiteCheck;
}

namespace vantry::station::ui {

class OffsiteDialog : public QDialog {
    Q_OBJECT
public:
    OffsiteDialog(const common::OffsiteSettings& settings, QWidget* parent = nullptr);

    // What the fields say now.
    common::OffsiteSettings settings() const;
    // Runs the Test on a worker thread; the result shows in the dialog when it comes.
    void startTest();
    QString testResult() const;

signals:
    void testFinished(bool ok);

private:
    void showCheck(bool ok, const QString& text);

    common::OffsiteSettings original_;
    QCheckBox* enable_ = nullptr;
    QLineEdit* endpoint_ = nullptr;
    QLineEdit* region_ = nullptr;
    QLineEdit* bucket_ = nullptr;
    QLineEdit* prefix_ = nullptr;
    QLineEdit* accessKey_ = nullptr;
    QLineEdit* secretKey_ = nullptr;
    QCheckBox* pathStyle_ = nullptr;
    QComboBox* what_ = nullptr;
    QSpinBox* maxKBps_ = nullptr;
    QSpinBox* keepDays_ = nullptr;
    QLineEdit* caFile_ = nullptr;
    QPushButton* test_ = nullptr;
    QLabel* result_ = nullptr;
    // A store that never answers must not hold up closing the dialog: the check then ends on
    // its own and its answer is dropped.
    platform::WorkerThread testWorker_ { "OffsiteTest", platform::WorkerThread::AtDestruction::Abandon };
};

} // namespace vantry::station::ui
