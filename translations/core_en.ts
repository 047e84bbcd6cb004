<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>ClotCurve</name>
    <message>
        <source>the file is in use by another program; close that program and try again</source>
        <translation>the file is in use by another program; close that program and try again</translation>
    </message>
    <message>
        <source>the file or its folder is read-only; give the workstation&apos;s user write permission</source>
        <translation>the file or its folder is read-only; give the workstation&apos;s user write permission</translation>
    </message>
    <message>
        <source>the file is damaged; restore it from a backup</source>
        <translation>the file is damaged; restore it from a backup</translation>
    </message>
    <message>
        <source>the file cannot be opened; check that it is in the working directory and that the workstation&apos;s user may read and write it and its folder</source>
        <translation>the file cannot be opened; check that it is in the working directory and that the workstation&apos;s user may read and write it and its folder</translation>
    </message>
    <message>
        <source>the file has no curve table; run dbupdate or restore the file from a backup</source>
        <translation>the file has no curve table; run dbupdate or restore the file from a backup</translation>
    </message>
    <message>
        <source>check the file and try again</source>
        <translation>check the file and try again</translation>
    </message>
    <message>
        <source>%1: the clot curve of patient %2, item &quot;%3&quot; was not saved (%4): %5.</source>
        <translation>%1: the clot curve of patient %2, item &quot;%3&quot; was not saved (%4): %5.</translation>
    </message>
    <message>
        <source>%1: the clot curve of patient %2, item &quot;%3&quot; was not erased (%4): %5.</source>
        <translation>%1: the clot curve of patient %2, item &quot;%3&quot; was not erased (%4): %5.</translation>
    </message>
    <message>
        <source>%1: the clot curve of patient %2, item &quot;%3&quot; could not be read (%4): %5.</source>
        <translation>%1: the clot curve of patient %2, item &quot;%3&quot; could not be read (%4): %5.</translation>
    </message>
    <message>
        <source>the file was deleted or replaced while the program ran; restart the program (restore the file from a backup first if it is missing)</source>
        <translation>the file was deleted or replaced while the program ran; restart the program (restore the file from a backup first if it is missing)</translation>
    </message>
    <message>
        <source>a transaction of this program holds the file; try again when it has ended</source>
        <translation>a transaction of this program holds the file; try again when it has ended</translation>
    </message>
    <message>
        <source>check the disk and try again</source>
        <translation>check the disk and try again</translation>
    </message>
    <message>
        <source>free some space on the disk and try again</source>
        <translation>free some space on the disk and try again</translation>
    </message>
    <message>
        <source>%1: the clot curve of patient %2, item &quot;%3&quot; was erased, but the disk reported an error while making it durable: %4. Check the disk.</source>
        <translation>%1: the clot curve of patient %2, item &quot;%3&quot; was erased, but the disk reported an error while making it durable: %4. Check the disk.</translation>
    </message>
    <message>
        <source>%1: the clot curve of patient %2, item &quot;%3&quot; was written, but the disk reported an error while making it durable: %4. Check the disk.</source>
        <translation>%1: the clot curve of patient %2, item &quot;%3&quot; was written, but the disk reported an error while making it durable: %4. Check the disk.</translation>
    </message>
    <message>
        <source>%1: the clot curve of patient %2, item &quot;%3&quot; may not have been saved (%4), and the file could not be read back to tell: %5.</source>
        <translation>%1: the clot curve of patient %2, item &quot;%3&quot; may not have been saved (%4), and the file could not be read back to tell: %5.</translation>
    </message>
</context>
<context>
    <name>Profile</name>
    <message>
        <source>M</source>
        <translation>M</translation>
    </message>
    <message>
        <source>!</source>
        <translation>!</translation>
    </message>
    <message>
        <source>&lt;</source>
        <translation>&lt;</translation>
    </message>
    <message>
        <source>&gt;</source>
        <translation>&gt;</translation>
    </message>
    <message>
        <source>↓</source>
        <translation>↓</translation>
    </message>
    <message>
        <source>↑</source>
        <translation>↑</translation>
    </message>
    <message>
        <source>不凝</source>
        <translation>Not clotted</translation>
    </message>
    <message>
        <source>---.-</source>
        <translation>---.-</translation>
    </message>
    <message>
        <source>无法加载配置文件 %1
%2</source>
        <translation>Cannot load the settings file %1
%2</translation>
    </message>
    <message>
        <source>错误的配置文件 %1</source>
        <translation>Wrong settings file %1: it holds no tables</translation>
    </message>
    <message>
        <source>无法打开数据库文件 %1</source>
        <translation>Cannot open the database file %1</translation>
    </message>
    <message>
        <source>错误的数据库文件 %1</source>
        <translation>Wrong database file %1: it holds no tables</translation>
    </message>
    <message>
        <source>数据库文件 %1 正被其他程序使用。请关闭该程序；在此之前结果无法读取或保存。</source>
        <translation>The database file %1 is in use by another program. Close that program; until then results cannot be read or saved.</translation>
    </message>
    <message>
        <source>the file is in use by another program; close that program and save again</source>
        <translation>the file is in use by another program; close that program and save again</translation>
    </message>
    <message>
        <source>the file or its folder is read-only; give the workstation&apos;s user write permission</source>
        <translation>the file or its folder is read-only; give the workstation&apos;s user write permission</translation>
    </message>
    <message>
        <source>the file has no profile table; run dbupdate or restore the file from a backup</source>
        <translation>the file has no profile table; run dbupdate or restore the file from a backup</translation>
    </message>
    <message>
        <source>check the file and save again</source>
        <translation>check the file and save again</translation>
    </message>
    <message>
        <source>not open</source>
        <translation>not open</translation>
    </message>
    <message>
        <source>%1: the setting &quot;%2&quot; was not saved (%3): %4. It is kept in memory only until the program ends.</source>
        <translation>%1: the setting &quot;%2&quot; was not saved (%3): %4. It is kept in memory only until the program ends.</translation>
    </message>
    <message>
        <source>%1: the change of the setting &quot;%2&quot; was not saved (%3): %4. The setting keeps its previous value.</source>
        <translation>%1: the change of the setting &quot;%2&quot; was not saved (%3): %4. The setting keeps its previous value.</translation>
    </message>
    <message>
        <source>配置文件 %1 正被其他程序使用，设置未能读取。请关闭该程序后重新启动。</source>
        <translation>The settings file %1 is in use by another program, so the settings could not be read. Close that program and start the application again.</translation>
    </message>
    <message>
        <source>%1: the setting &quot;%2&quot; was not changed: %3. The setting keeps its previous value.</source>
        <translation>%1: the setting &quot;%2&quot; was not changed: %3. The setting keeps its previous value.</translation>
    </message>
    <message>
        <source>a value of the type %1 cannot be stored (the type has no data stream operators); store it as text, a number or bytes, or register its operators with Qt</source>
        <translation>a value of the type %1 cannot be stored (the type has no data stream operators); store it as text, a number or bytes, or register its operators with Qt</translation>
    </message>
    <message>
        <source>a value of the type %1 could not be written in its stored form</source>
        <translation>a value of the type %1 could not be written in its stored form</translation>
    </message>
    <message>
        <source>a value</source>
        <translation>a value</translation>
    </message>
    <message>
        <source>%1 is no whole number an int can hold, which this setting needs</source>
        <translation>%1 is no whole number an int can hold, which this setting needs</translation>
    </message>
    <message>
        <source>%1 is neither true nor false (nor 1 or 0), which this setting needs</source>
        <translation>%1 is neither true nor false (nor 1 or 0), which this setting needs</translation>
    </message>
    <message>
        <source>%1 names no colour, which this setting needs (a name such as &quot;#c0c0c0&quot; or &quot;red&quot;, or a QColor)</source>
        <translation>%1 names no colour, which this setting needs (a name such as &quot;#c0c0c0&quot; or &quot;red&quot;, or a QColor)</translation>
    </message>
    <message>
        <source>%1 is no text, which this setting needs</source>
        <translation>%1 is no text, which this setting needs</translation>
    </message>
    <message>
        <source>、</source>
        <comment>between file names</comment>
        <translation>, </translation>
    </message>
    <message>
        <source>文件夹 %1 中没有工作站的安装（找不到 %2）。新安装：请在该文件夹中运行 dbupdate --init；已有的安装：请在其所在的文件夹中启动程序。</source>
        <translation>The folder %1 holds no installation of the workstation (%2 not found). For a new installation, run dbupdate --init in that folder; for an existing one, start the program in its folder.</translation>
    </message>
    <message>
        <source>在文件夹 %1 中找不到 %2。请用 dbupdate --restore 从备份恢复，或在安装所在的文件夹中启动程序。</source>
        <translation>%2 not found in the folder %1. Restore what is missing from a backup with dbupdate --restore, or start the program in the installation&apos;s folder.</translation>
    </message>
    <message>
        <source>配置文件 %1 已损坏（%2）。请用 dbupdate --restore 从备份恢复该文件。</source>
        <translation>The settings file %1 is damaged (%2). Restore it from a backup with dbupdate --restore.</translation>
    </message>
    <message>
        <source>数据库文件 %1 已损坏（%2）。请用 dbupdate --restore 从备份恢复该文件。</source>
        <translation>The database file %1 is damaged (%2). Restore it from a backup with dbupdate --restore.</translation>
    </message>
    <message>
        <source>the file is missing; make a new installation with dbupdate --init, or restore the file from a backup</source>
        <translation>the file is missing; make a new installation with dbupdate --init, or restore the file from a backup</translation>
    </message>
    <message>
        <source>%1: the setting &quot;%2&quot; was removed, but the disk reported an error while making it durable: %3. Check the disk; a power cut now could bring the setting back.</source>
        <translation>%1: the setting &quot;%2&quot; was removed, but the disk reported an error while making it durable: %3. Check the disk; a power cut now could bring the setting back.</translation>
    </message>
    <message>
        <source>%1: the setting &quot;%2&quot; was written, but the disk reported an error while making it durable: %3. Check the disk; a power cut now could lose the change.</source>
        <translation>%1: the setting &quot;%2&quot; was written, but the disk reported an error while making it durable: %3. Check the disk; a power cut now could lose the change.</translation>
    </message>
    <message>
        <source>%1: the change of the setting &quot;%2&quot; may not have been saved (%3), and the file could not be read back to tell: check the disk and start the program again.</source>
        <translation>%1: the change of the setting &quot;%2&quot; may not have been saved (%3), and the file could not be read back to tell: check the disk and start the program again.</translation>
    </message>
    <message>
        <source>the file was deleted or replaced while the program ran; restart the program (restore the file from a backup first if it is missing)</source>
        <translation>the file was deleted or replaced while the program ran; restart the program (restore the file from a backup first if it is missing)</translation>
    </message>
    <message>
        <source>a transaction of this program holds the file; save again when it has ended</source>
        <translation>a transaction of this program holds the file; save again when it has ended</translation>
    </message>
    <message>
        <source>free some space on the disk and save again</source>
        <translation>free some space on the disk and save again</translation>
    </message>
    <message>
        <source>check the disk and save again</source>
        <translation>check the disk and save again</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>无效的值</source>
        <translation>Invalid value</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>结果为空</source>
        <translation>No result</translation>
    </message>
    <message>
        <source>无标准曲线</source>
        <translation>No standard curve</translation>
    </message>
    <message>
        <source>标准曲线无效</source>
        <translation>Invalid standard curve</translation>
    </message>
    <message>
        <source>标准曲线设置错误</source>
        <translation>The standard curve is set up wrongly</translation>
    </message>
    <message>
        <source>无效的计算方法</source>
        <translation>Invalid calculation method</translation>
    </message>
    <message>
        <source>计算所需的参数不存在</source>
        <translation>A parameter the calculation needs is missing</translation>
    </message>
</context>
<context>
    <name>Serial</name>
    <message>
        <source>%1: unsupported baud rate %2</source>
        <translation>%1: unsupported baud rate %2</translation>
    </message>
    <message>
        <source>%1: the line took no byte within %2 ms</source>
        <translation>%1: the line took no byte within %2 ms</translation>
    </message>
    <message>
        <source>%1 is not a serial port (not a terminal device)</source>
        <translation>%1 is not a serial port (not a terminal device)</translation>
    </message>
    <message>
        <source>The serial port is not open</source>
        <translation>The serial port is not open</translation>
    </message>
    <message>
        <source>no parity</source>
        <translation>no parity</translation>
    </message>
    <message>
        <source>odd parity</source>
        <translation>odd parity</translation>
    </message>
    <message>
        <source>even parity</source>
        <translation>even parity</translation>
    </message>
    <message>
        <source>mark parity</source>
        <translation>mark parity</translation>
    </message>
    <message>
        <source>space parity</source>
        <translation>space parity</translation>
    </message>
    <message>
        <source>parity %1 (unknown)</source>
        <translation>parity %1 (unknown)</translation>
    </message>
    <message>
        <source>%1 (unknown)</source>
        <translation>%1 (unknown)</translation>
    </message>
    <message>
        <source>no flow control</source>
        <translation>no flow control</translation>
    </message>
    <message>
        <source>RTS/CTS flow control</source>
        <translation>RTS/CTS flow control</translation>
    </message>
    <message>
        <source>XON/XOFF flow control</source>
        <translation>XON/XOFF flow control</translation>
    </message>
    <message>
        <source>flow control %1 (unknown)</source>
        <translation>flow control %1 (unknown)</translation>
    </message>
    <message>
        <source>(no port name)</source>
        <translation>(no port name)</translation>
    </message>
    <message>
        <source>%1 is in use: another program or Serial object has it open</source>
        <translation>%1 is in use: another program or Serial object has it open</translation>
    </message>
    <message>
        <source>The serial port %1 is not open</source>
        <translation>The serial port %1 is not open</translation>
    </message>
    <message>
        <source>%1: the serial device is no longer available (unplugged or hung up)</source>
        <translation>%1: the serial device is no longer available (unplugged or hung up)</translation>
    </message>
    <message>
        <source>%1: the read timed out</source>
        <translation>%1: the read timed out</translation>
    </message>
    <message>
        <source>%1: the write timed out</source>
        <translation>%1: the write timed out</translation>
    </message>
    <message>
        <source>%1: %2 bytes were still not sent after %3 ms</source>
        <translation>%1: %2 bytes were still not sent after %3 ms</translation>
    </message>
    <message>
        <source>%1 is already open in this object</source>
        <translation>%1 is already open in this object</translation>
    </message>
    <message>
        <source>No serial port name is set: call setFileName() first</source>
        <translation>No serial port name is set: call setFileName() first</translation>
    </message>
    <message>
        <source>%1: unsupported line settings: %2 baud, %3 data bits, %4, %5 stop bits</source>
        <translation>%1: unsupported line settings: %2 baud, %3 data bits, %4, %5 stop bits</translation>
    </message>
    <message>
        <source>%1: unsupported baud rate %2: %3</source>
        <translation>%1: unsupported baud rate %2: %3</translation>
    </message>
    <message>
        <source>%1 data bits</source>
        <translation>%1 data bits</translation>
    </message>
    <message>
        <source>%1 stop bits</source>
        <translation>%1 stop bits</translation>
    </message>
    <message>
        <source>%1: the driver did not take %2; the line is left as it was</source>
        <translation>%1: the driver did not take %2; the line is left as it was</translation>
    </message>
    <message>
        <source>%1: negative time-outs (%2, %3, %4 ms)</source>
        <translation>%1: negative time-outs (%2, %3, %4 ms)</translation>
    </message>
    <message>
        <source>%1: no queue to clear</source>
        <translation>%1: no queue to clear</translation>
    </message>
    <message>
        <source>%1: unknown flow control %2</source>
        <translation>%1: unknown flow control %2</translation>
    </message>
    <message>
        <source>%1 is a pseudo-terminal, which has no break</source>
        <translation>%1 is a pseudo-terminal, which has no break</translation>
    </message>
    <message>
        <source>%1 cannot send a break: %2</source>
        <translation>%1 cannot send a break: %2</translation>
    </message>
    <message>
        <source>%1: a break cannot last %2 ms</source>
        <translation>%1: a break cannot last %2 ms</translation>
    </message>
    <message>
        <source>No error</source>
        <translation>No error</translation>
    </message>
    <message>
        <source>%1: nothing arrived within %2 ms</source>
        <translation>%1: nothing arrived within %2 ms</translation>
    </message>
    <message>
        <source>%1 has no modem control lines (%2)</source>
        <translation>%1 has no modem control lines (%2)</translation>
    </message>
    <message>
        <source>Cannot open %1: serial ports are not supported in this build yet</source>
        <translation>Cannot open %1: serial ports are not supported in this build yet</translation>
    </message>
</context>
<context>
    <name>SqliteCause</name>
    <message>
        <source>the file may not be written</source>
        <translation>the file may not be written</translation>
    </message>
    <message>
        <source>the file is locked</source>
        <translation>the file is locked</translation>
    </message>
    <message>
        <source>the disk reported a read or write error</source>
        <translation>the disk reported a read or write error</translation>
    </message>
    <message>
        <source>the file is damaged</source>
        <translation>the file is damaged</translation>
    </message>
    <message>
        <source>the disk is full</source>
        <translation>the disk is full</translation>
    </message>
    <message>
        <source>the file cannot be opened</source>
        <translation>the file cannot be opened</translation>
    </message>
    <message>
        <source>not open</source>
        <translation>not open</translation>
    </message>
</context>
</TS>
