// Off-site Copies: where the station keeps copies of its event records and pictures (an
// S3-compatible store), what it copies, how fast, for how long, and a Test that writes, reads
// back and deletes a small object and says what failed. Below them, what the running station's
// copies are doing (waiting, the oldest since, the last problem), refreshed every second.
#pragma once

#include "common/offsite_state.h"
#include "common/service_settings.h"
#include "platform/main_thread_relay.h"

#include <QDialog>

#include <functional>
#include <utility>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace vantry::station::offsite {
struct OffsiteCheck;
}

namespace vantry::station::ui {

class OffsiteDialog : public QDialog {
    Q_OBJECT
public:
    using StateSource = std::function<common::OffsiteQueueState()>;
    // state: the running station's copies; empty: no line about them.
    OffsiteDialog(const common::OffsiteSettings& settings, QWidget* parent = nullptr, StateSource state = {});

    // What the fields say now.
    common::OffsiteSettings settings() const;
    // Runs the Test on a worker thread; the result shows in the dialog when it comes.
    void startTest();
    QString testResult() const;
    // The line about the running station's copies, as shown now.
    QString stateText() const;
    // Reads the state again (the timer does so every second).
    void refreshState();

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
    StateSource stateSource_;
    QLabel* state_ = nullptr;
    QTimer* stateTimer_ = nullptr;
    // A store that never answers must not hold up closing the dialog: the check then ends on
    // its own and its answer is dropped.
    platform::WorkerThread testWorker_ { "OffsiteTest", platform::WorkerThread::AtDestruction::Abandon };
};

} // namespace vantry::station::ui
