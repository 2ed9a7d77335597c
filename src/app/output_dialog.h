#pragma once

#include <QDialog>
#include <QString>
#include <string>

#include "app/dialogs.h"
#include "core/io/output_encoder.h"

class QButtonGroup;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QRadioButton;
class QSpinBox;

namespace ostrelle {

// "Output: full size, JPEG 95", "Output: 2000 px, WebP 80, at most 1.5 MB",
// "Output: full size, JPEG 95, named {artwork}_{room}": how the mockups will
// be written, in a line of the main window.
QString output_text(const OutputEncoding& encoding,
                    const std::string& name = kDefaultOutputPattern);

// "JPEG", "WebP", "AVIF", "PNG".
QString output_format_label(OutputFormat format);

// The output choices: long edge, format, quality, largest file and file
// names, each with its help mark. The dialog only shows and edits; what it returns is
// kept by whoever opened it.
class OutputDialog : public QDialog {
    Q_OBJECT

public:
    explicit OutputDialog(const OutputChoice& current, QWidget* parent = nullptr);

    // The choices as the controls stand.
    OutputChoice choice() const;
    OutputEncoding encoding() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void show_quality_state();
    void convert_size_unit(int unit);
    void show_name_example();
    long long shown_bytes() const;

    QRadioButton* full_size_ = nullptr;
    QRadioButton* resized_ = nullptr;
    QSpinBox* long_edge_ = nullptr;
    QComboBox* format_ = nullptr;
    QSpinBox* quality_ = nullptr;
    QRadioButton* no_limit_ = nullptr;
    QRadioButton* limited_ = nullptr;
    QDoubleSpinBox* max_size_ = nullptr;
    QComboBox* max_size_unit_ = nullptr;
    QComboBox* name_ = nullptr;
    QLabel* name_example_ = nullptr;
    int shown_unit_ = 0;
    // A limit from the settings file that the spin box cannot show exactly
    // (1234567 bytes) is kept as it was unless the user changes it.
    long long initial_bytes_ = 0;
    long long initial_shown_bytes_ = 0;
};

}  // namespace ostrelle
