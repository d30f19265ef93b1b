#pragma once

#include <QString>

#include "shell/ColorSchemes.h"
#include "ui/TframeSettings.h"

class QComboBox;
class QGroupBox;
class QPushButton;
class QTreeWidget;

// The "Appearance" page: the graphs' colour schemes, files "<name>.ncs" in the data
// folder's "config". The user picks one, changes its colours, saves it under the same or a
// new name, or deletes it. The chosen one is "mg_scheme" of section "appearance".
class TframeAppearance : public TframeSettings {
    Q_OBJECT
public:
    explicit TframeAppearance(QWidget* parent = nullptr);

    void SavePage() override;
    void LoadPage() override;

    // The scheme folder (no trailing "/"), "/", the combo's text and ".ncs".
    QString SchemePath() const;
    void FillSchemeList();
    // Loads a scheme file into Scheme when it exists. One that exists but can not be read,
    // or holds a colour of the page that does not convert, gives the graph's built-in
    // colours and one line in the error log.
    void LoadScheme(const QString& path);

    void ComboBox1Change();
    void Button1Click(); // Save
    void Button2Click(); // Delete
    void ListView1DblClick();

    // The colour the page shows for a key of Scheme (black for one that does not convert).
    QColor SchemeColor(const QString& key) const;

    vq::TxoSchemeLines Scheme;
    QString SchemeFolder;
    bool Modified = false;

    // Components.
    QGroupBox* GroupBox1;
    QComboBox* ComboBox1;
    QPushButton* Button1;
    QPushButton* Button2;
    QTreeWidget* ListView1;

    static constexpr const char* kSaveFailedText = "Can not save scheme";
    static constexpr const char* kDeleteFailedText = "Can not delete scheme";
    static constexpr const char* kDeleteQuestion =
        "Are you sure you want to delete selected color scheme?";
};
