/*
 * Returns a single Qt style sheet that gives the whole application a dark theme. The universal
 * rule sets a background, a text colour and a font size for every widget. Later rules override it
 * by widget type, by state (hover, focus, pressed, disabled, checked, selected) and by
 * sub-control. Buttons take a special look only through their object name, and the combo arrow
 * image is loaded from the Qt resource system.
 */
#include "ui/StyleSheet.h"

namespace kivanto {

// QStringLiteral builds the string's data at compile time, so each call returns the same sheet
// without parsing or allocating text at run time.
QString applicationStyleSheet()
{
    // Labels, check boxes and radio buttons are made transparent so that they show their parent's
    // colour instead of the universal fill. The "#primaryButton" and "#flatButton" rules apply
    // only to buttons given that object name. Scroll bar arrows are hidden by giving their
    // add-line and sub-line parts zero size.
    return QStringLiteral(R"(
* { background-color: #1a1a2e; color: #e0e0e0; font-size: 13px; }
QMainWindow, QDialog { background-color: #1a1a2e; }
QLabel, QCheckBox, QRadioButton { background-color: transparent; }

QPushButton { background-color: #1e2d4a; border: 1px solid #2a3a5e; border-radius: 5px; padding: 5px 14px; }
QPushButton:hover { background-color: #2a3a5e; border-color: #4da6ff; }
QPushButton:focus { border-color: #4da6ff; }
QPushButton:pressed { background-color: #3a4a6e; }
QPushButton:disabled { background-color: #111827; color: #4a5568; }

QPushButton#primaryButton { background-color: #4da6ff; color: #0d1b2a; font-weight: bold; border: none;
    padding: 8px 14px; }
QPushButton#primaryButton:hover { background-color: #74bcff; }
QPushButton#primaryButton:pressed { background-color: #2a8fff; }
QPushButton#primaryButton:disabled { background-color: #1e3a5e; color: #4a5568; }

QPushButton#flatButton { background-color: transparent; border: none; color: #8892b0; padding: 4px; }
QPushButton#flatButton:hover { color: #4da6ff; }

QLineEdit, QComboBox, QSpinBox, QTextEdit, QPlainTextEdit { background-color: #0d1b2a; border: 1px solid #2a3a5e;
    border-radius: 5px; padding: 4px 6px; selection-background-color: #4da6ff; selection-color: #0d1b2a; }
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QTextEdit:focus, QPlainTextEdit:focus,
QLineEdit:hover, QComboBox:hover, QSpinBox:hover { border-color: #4da6ff; }
QComboBox::drop-down { width: 22px; border: none; }
QComboBox::down-arrow { image: url(:/icons/expand_more); width: 16px; height: 16px; }
QComboBox QAbstractItemView { background-color: #0d1b2a; border: 1px solid #2a3a5e;
    selection-background-color: #4da6ff; selection-color: #0d1b2a; }

QGroupBox { border: 1px solid #2a3a5e; border-radius: 6px; margin-top: 14px; padding-top: 6px; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0 4px;
    font-size: 10px; color: #8892b0; }

QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #2a3a5e; border-radius: 3px;
    background-color: #0d1b2a; }
QCheckBox::indicator:checked { background-color: #4da6ff; border-color: #4da6ff; }

QTabWidget::pane { background-color: #16213e; border: 1px solid #2a3a5e; border-radius: 5px; }
QTabBar::tab { background-color: transparent; color: #8892b0; padding: 6px 12px; }
QTabBar::tab:selected { background-color: #16213e; color: #e0e0e0; border-bottom: 2px solid #4da6ff; }

QHeaderView::section { background-color: #16213e; color: #8892b0; font-size: 11px; border: none; padding: 4px; }
QTreeView, QListView, QTreeWidget, QListWidget { background-color: #0d1b2a; alternate-background-color: #111827;
    border: 1px solid #2a3a5e; border-radius: 5px; }
QTreeView::item:selected, QListView::item:selected { background-color: #4da6ff; color: #0d1b2a; }
QTreeView::item:hover, QListView::item:hover { background-color: #1e2d4a; }

QProgressBar { border: 1px solid #2a3a5e; border-radius: 5px; text-align: center; }
QProgressBar::chunk { background-color: #4da6ff; }

QScrollBar:vertical { width: 7px; background-color: #0d1b2a; border: none; }
QScrollBar:horizontal { height: 7px; background-color: #0d1b2a; border: none; }
QScrollBar::handle { background-color: #2a3a5e; border-radius: 4px; }
QScrollBar::handle:vertical { min-height: 20px; }
QScrollBar::handle:horizontal { min-width: 20px; }
QScrollBar::handle:hover { background-color: #4da6ff; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QToolBar { background-color: #0d1b2a; border: none; }
QToolButton { background-color: transparent; color: #8892b0; border: none; padding: 4px; }
QToolButton:hover { color: #4da6ff; }
QMessageBox, QToolTip { background-color: #16213e; }
QToolTip { color: #e0e0e0; border: 1px solid #2a3a5e; }
QMenu { background-color: #16213e; border: 1px solid #2a3a5e; }
QMenu::item:selected { background-color: #4da6ff; color: #0d1b2a; }
)");
}

} // namespace kivanto
