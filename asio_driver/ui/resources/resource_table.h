/* The driver module's resources as data: the control panel's three dialog
   templates, its pictures, the tray's icons and the string table.

   One table for both builds: the resource script (lumbrel.rc) expands it
   for the resource compiler, and the host build gives the same resources
   to the stand-in. Plain preprocessor data only, so that the resource
   compiler can read it.

   Dialog templates are extended templates in dialog units, all with
   WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_SETFONT, extended
   style WS_EX_DLGMODALFRAME | WS_EX_TOOLWINDOW, position (6, 6) and the
   font "MS Shell Dlg" 8 point, weight 0, not italic, DEFAULT_CHARSET. Every
   control is WS_CHILD | WS_VISIBLE plus its own style below. */
#ifndef LUMBREL_RESOURCE_TABLE_H
#define LUMBREL_RESOURCE_TABLE_H

#define LUMBREL_PANEL_STYLE 0x10C80840
#define LUMBREL_PANEL_EXSTYLE 0x00000081
#define LUMBREL_PANEL_X 6
#define LUMBREL_PANEL_Y 6
#define LUMBREL_PANEL_FONT_POINTS 8
#define LUMBREL_PANEL_FONT_WEIGHT 0
#define LUMBREL_PANEL_FONT_ITALIC 0
#define LUMBREL_PANEL_FONT_CHARSET 1
#define LUMBREL_PANEL_FONT_FACE "MS Shell Dlg"
#define LUMBREL_CONTROL_STYLE 0x50000000

/* Control styles: SS_BITMAP | SS_CENTERIMAGE; BS_GROUPBOX;
   BS_AUTORADIOBUTTON (| WS_GROUP | WS_TABSTOP for the first radio);
   BS_PUSHBUTTON | WS_TABSTOP. */
#define LUMBREL_STYLE_PICTURE 0x0000020E
#define LUMBREL_STYLE_GROUP_BOX 0x00000007
#define LUMBREL_STYLE_FIRST_RADIO 0x00030009
#define LUMBREL_STYLE_RADIO 0x00000009
#define LUMBREL_STYLE_PUSH_BUTTON 0x00010000

/* DIALOG(id, caption, width, height, CONTROLS) */
#define LUMBREL_DIALOGS(DIALOG) \
    DIALOG(1000, "ASIO Settings", 156, 80, LUMBREL_CONTROLS_1000) \
    DIALOG(1100, "Buffer Size", 228, 25, LUMBREL_CONTROLS_1100) \
    DIALOG(1200, "ASIO Settings", 221, 80, LUMBREL_CONTROLS_1200)

/* CONTROL(id, class, text, style, x, y, width, height), in tab order. The
   radio ids are not ascending: 80 is 1021 and 192 is 1020. */
#define LUMBREL_RADIOS_COLUMN(CONTROL) \
    CONTROL(1021, "Button", "80", LUMBREL_STYLE_FIRST_RADIO, 108, 11, 40, 9) \
    CONTROL(1006, "Button", "128", LUMBREL_STYLE_RADIO, 108, 20, 40, 9) \
    CONTROL(1020, "Button", "192", LUMBREL_STYLE_RADIO, 108, 29, 40, 9) \
    CONTROL(1007, "Button", "256", LUMBREL_STYLE_RADIO, 108, 38, 40, 9) \
    CONTROL(1008, "Button", "512", LUMBREL_STYLE_RADIO, 108, 47, 40, 9) \
    CONTROL(1009, "Button", "1024", LUMBREL_STYLE_RADIO, 108, 56, 40, 9) \
    CONTROL(1010, "Button", "2048", LUMBREL_STYLE_RADIO, 108, 65, 40, 9)

#define LUMBREL_CONTROLS_1000(CONTROL) \
    CONTROL(1004, "Static", "", LUMBREL_STYLE_PICTURE, 2, 5, 100, 73) \
    CONTROL(1005, "Button", "Buffer Size", LUMBREL_STYLE_GROUP_BOX, 104, 1, 46, 76) \
    LUMBREL_RADIOS_COLUMN(CONTROL)

#define LUMBREL_CONTROLS_1100(CONTROL) \
    CONTROL(1021, "Button", "80", LUMBREL_STYLE_FIRST_RADIO, 10, 9, 28, 9) \
    CONTROL(1006, "Button", "128", LUMBREL_STYLE_RADIO, 40, 9, 28, 9) \
    CONTROL(1020, "Button", "192", LUMBREL_STYLE_RADIO, 70, 9, 28, 9) \
    CONTROL(1007, "Button", "256", LUMBREL_STYLE_RADIO, 100, 9, 28, 9) \
    CONTROL(1008, "Button", "512", LUMBREL_STYLE_RADIO, 130, 9, 28, 9) \
    CONTROL(1009, "Button", "1024", LUMBREL_STYLE_RADIO, 160, 9, 28, 9) \
    CONTROL(1010, "Button", "2048", LUMBREL_STYLE_RADIO, 190, 9, 28, 10)

#define LUMBREL_CONTROLS_1200(CONTROL) \
    LUMBREL_CONTROLS_1000(CONTROL) \
    CONTROL(1013, "Button", "Reset", LUMBREL_STYLE_PUSH_BUTTON, 154, 44, 63, 15) \
    CONTROL(1003, "Button", "Exit", LUMBREL_STYLE_PUSH_BUTTON, 154, 62, 63, 15)

/* BITMAP(id, file): 152 x 120, 8 bits per pixel. 101 goes with template
   1000, 100 with 1100 (not shown), 104 with 1200. */
#define LUMBREL_BITMAPS(BITMAP) \
    BITMAP(100, "panel_row.bmp") \
    BITMAP(101, "panel_column.bmp") \
    BITMAP(104, "panel_buttons.bmp")

/* ICON(id, file): 16 x 16, 16 colours; the tray's states closed, ready,
   running, and running after a restart. */
#define LUMBREL_ICONS(ICON) \
    ICON(300, "tray_closed.ico") \
    ICON(301, "tray_ready.ico") \
    ICON(302, "tray_running.ico") \
    ICON(304, "tray_restart.ico")

/* STRING(id, text): each template T has its colours as hexadecimal text in
   T+96 (text, 000000) and T+97 (background, FFFFFF); T+98 and T+99 are not
   used by the panel. */
#define LUMBREL_STRINGS(STRING) \
    STRING(1096, "000000") \
    STRING(1097, "FFFFFF") \
    STRING(1098, "FFFFFF") \
    STRING(1099, "FFFFFF") \
    STRING(1104, " Samples") \
    STRING(1110, "Hz") \
    STRING(1196, "000000") \
    STRING(1197, "FFFFFF") \
    STRING(1198, "FFFFFF") \
    STRING(1199, "FFFFFF") \
    STRING(1296, "000000") \
    STRING(1297, "FFFFFF") \
    STRING(1298, "FFFFFF") \
    STRING(1299, "FFFFFF")

#endif
