<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>AboutDialog</name>
    <message>
        <source>Ostavel %1 版</source>
        <translation>Ostavel version %1</translation>
    </message>
</context>
<context>
    <name>DialogTemplate</name>
    <message>
        <source>Ostavel 1.0 版</source>
        <translation>Ostavel version 1.0</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>关于 Ostavel</source>
        <translation>About Ostavel</translation>
    </message>
    <message>
        <source>视频预览</source>
        <translation>Video preview</translation>
    </message>
    <message>
        <source>摄像头信息</source>
        <translation>Camera</translation>
    </message>
    <message>
        <source>正在采集</source>
        <translation>Capturing</translation>
    </message>
    <message>
        <source>下载iPhone,Android手机客户端请访问:</source>
        <translation>On iPhone or Android, watch at: </translation>
    </message>
    <message>
        <source>静态</source>
        <translation>Idle</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>状态信息</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>常见问题</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>访问控制:无需密码,输入CID即可观看</source>
        <translation>Access: no password, the CID will do</translation>
    </message>
    <message>
        <source>报警邮件推送: 未启用</source>
        <translation>Alarm mail: off</translation>
    </message>
    <message>
        <source>智能抓拍:未启用</source>
        <translation>Smart snapshot: off</translation>
    </message>
    <message>
        <source>即时消息</source>
        <translation>Messages</translation>
    </message>
    <message>
        <source>Ostavel移动看家</source>
        <translation>Ostavel Home Watch</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>远程访问控制</source>
        <translation>Remote access</translation>
    </message>
    <message>
        <source>不需要密码验证</source>
        <translation>No password</translation>
    </message>
    <message>
        <source>需要密码验证</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>密码:</source>
        <translation>Pass:</translation>
    </message>
    <message>
        <source>确认密码:</source>
        <translation>Again:</translation>
    </message>
    <message>
        <source>报警设置</source>
        <translation>Alarms</translation>
    </message>
    <message>
        <source>输入接收报警邮箱地址:</source>
        <translation>Mail alarms to:</translation>
    </message>
    <message>
        <source>测试发送</source>
        <translation>Test</translation>
    </message>
    <message>
        <source>小贴士:建议选择139邮箱,这是移动官方邮箱，可以通过短信发送邮件提醒(需要在139邮箱里设置)</source>
        <translation>Tip: a 139 mailbox (China Mobile&apos;s) can send a text message on each mail (set it up there)</translation>
    </message>
    <message>
        <source>智能抓拍</source>
        <translation>Smart snapshot</translation>
    </message>
    <message>
        <source>当前状态：打开</source>
        <translation>Now: on</translation>
    </message>
    <message>
        <source>点击关闭智能抓拍</source>
        <translation>Turn it off</translation>
    </message>
    <message>
        <source>开机自启动</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>当前状态：没有开机自启动</source>
        <translation>Now: does not start</translation>
    </message>
    <message>
        <source>点击打开开机自启动</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>关于 Ostavel(&amp;A)...</source>
        <translation>&amp;About Ostavel...</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Ostavel移动看家电脑端</source>
        <translation>Ostavel Home Watch</translation>
    </message>
    <message>
        <source>无法启动采集。请插好USB摄像头并重启程序！</source>
        <translation>Capture does not start. Plug in the USB camera and start the program again!</translation>
    </message>
    <message>
        <source>正在连接服务器...</source>
        <translation>Connecting to the server...</translation>
    </message>
    <message>
        <source>请检查摄像头设置...</source>
        <translation>Please check the camera...</translation>
    </message>
    <message>
        <source>登陆服务器失败，请检查网络</source>
        <translation>Login to the server failed; check the network</translation>
    </message>
    <message>
        <source>有客户端开始观看</source>
        <translation>A viewer started watching</translation>
    </message>
    <message>
        <source>有客户端退出观看</source>
        <translation>A viewer stopped watching</translation>
    </message>
    <message>
        <source>采集中, 目前没有连接服务器，无法远程观看</source>
        <translation>Capturing; no server connection, so no remote viewing</translation>
    </message>
    <message>
        <source>摄像头没有画面，正在重新连接…</source>
        <translation>No picture from the camera; reconnecting…</translation>
    </message>
    <message>
        <source>摄像头画面静止不动，请检查摄像头</source>
        <translation>The camera&apos;s picture stands still; check the camera</translation>
    </message>
    <message>
        <source>摄像头画面全黑，镜头可能被遮挡</source>
        <translation>The camera&apos;s picture is black; is the lens covered?</translation>
    </message>
    <message>
        <source>以root身份运行时无法启动浏览器。请用浏览器打开：<byte value="xd"/>
%1</source>
        <translation>No browser is started for root. Open this page in a browser:<byte value="xd"/>
%1</translation>
    </message>
    <message>
        <source>无法打开浏览器。请用浏览器打开：<byte value="xd"/>
%1</source>
        <translation>No browser could be opened. Open this page in a browser:<byte value="xd"/>
%1</translation>
    </message>
    <message>
        <source>还原(&amp;R)</source>
        <translation>&amp;Restore</translation>
    </message>
    <message>
        <source>最小化(&amp;N)</source>
        <translation>Mi&amp;nimize</translation>
    </message>
    <message>
        <source>最大化(&amp;X)</source>
        <translation>Ma&amp;ximize</translation>
    </message>
    <message>
        <source>关闭(&amp;C)</source>
        <translation>&amp;Close</translation>
    </message>
    <message>
        <source>报警邮件推送:已启用 <byte value="xd"/>
 <byte value="xd"/>
地址: %1</source>
        <translation>Alarm mail: on <byte value="xd"/>
 <byte value="xd"/>
To: %1</translation>
    </message>
    <message>
        <source>报警邮件推送:未启用</source>
        <translation>Alarm mail: off</translation>
    </message>
    <message>
        <source>智能抓拍:已启用 <byte value="xd"/>
 <byte value="xd"/>
保存路径:%1</source>
        <translation>Smart snapshot: on <byte value="xd"/>
 <byte value="xd"/>
Saved in: %1</translation>
    </message>
    <message>
        <source>智能抓拍:未启用</source>
        <translation>Smart snapshot: off</translation>
    </message>
    <message>
        <source>观看密码:未启用</source>
        <translation>Viewing password: off</translation>
    </message>
    <message>
        <source>观看密码:已启用</source>
        <translation>Viewing password: on</translation>
    </message>
    <message>
        <source>采集中, 请使用CID为%1观看</source>
        <translation>Capturing; watch with the CID %1</translation>
    </message>
    <message>
        <source>登陆成功，摄像头ID:%1</source>
        <translation>Logged in, camera ID: %1</translation>
    </message>
    <message>
        <source>版本不支持，请到%1下载更新版本！</source>
        <translation>Version not supported; get a newer one at %1</translation>
    </message>
    <message>
        <source>服务器证书不符，未登陆，请检查服务器设置</source>
        <translation>Server certificate mismatch; not logged in</translation>
    </message>
    <message>
        <source>关机失败：%1</source>
        <translation>Power-off failed: %1</translation>
    </message>
    <message>
        <source>观看密码:连接服务器后生效</source>
        <translation>Viewing password: pending</translation>
    </message>
</context>
<context>
    <name>MessageBox</name>
    <message>
        <source>Ostavel移动看家</source>
        <translation>Ostavel</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>SettingsDialog</name>
    <message>
        <source>当前状态：打开</source>
        <translation>Now: on</translation>
    </message>
    <message>
        <source>当前状态：关闭</source>
        <translation>Now: off</translation>
    </message>
    <message>
        <source>点击关闭智能抓拍</source>
        <translation>Turn it off</translation>
    </message>
    <message>
        <source>点击打开智能抓拍</source>
        <translation>Turn it on</translation>
    </message>
    <message>
        <source>当前状态：已经开机自启动</source>
        <translation>Now: starts at login</translation>
    </message>
    <message>
        <source>当前状态：没有开机自启动</source>
        <translation>Now: does not start</translation>
    </message>
    <message>
        <source>点击取消开机自启动</source>
        <translation>Do not start</translation>
    </message>
    <message>
        <source>点击打开开机自启动</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>密码不一致，请重新输入</source>
        <translation>The passwords differ; please enter them again</translation>
    </message>
    <message>
        <source>请重启程序使配置生效！</source>
        <translation>Restart the program for the settings to take effect!</translation>
    </message>
    <message>
        <source>配置文件保存失败，请检查当前目录是否可写！</source>
        <translation>The settings could not be saved; check that the current folder is writable!</translation>
    </message>
    <message>
        <source>已发送，请检查邮箱是否受到报警邮件。应该在10秒内收到短信通知</source>
        <translation>Sent. Check that the alarm mail reached the mailbox; a text message should come within 10 seconds</translation>
    </message>
    <message>
        <source>发送失败，登陆服务器失败，请检查网络</source>
        <translation>Not sent: no login to the server; check the network</translation>
    </message>
    <message>
        <source>取消自启动失败！</source>
        <translation>Start at login could not be turned off!</translation>
    </message>
</context>
<context>
    <name>ShownText</name>
    <message>
        <source>检测到画面异常变化， 没有配置邮箱无法邮件报警。正在保存图片在record目录</source>
        <translation>Change seen; no mailbox, no alarm mail. Saving pictures in record</translation>
    </message>
    <message>
        <source>检测到画面异常变化， 没有配置邮箱无法邮件报警。也没有打开智能抓拍不会保存图片</source>
        <translation>Change seen; no mailbox, no alarm mail. Smart snapshot off: no pictures</translation>
    </message>
    <message>
        <source>检测到画面异常变化， 已发送报警邮件。 正在保存照片到record目录..</source>
        <translation>Change seen; alarm mail sent. Saving pictures in record..</translation>
    </message>
    <message>
        <source>检测到画面异常变化， 未连接服务器无法发送报警邮件。 正在保存照片到record目录..</source>
        <translation>Change seen; no server, no alarm mail. Saving pictures in record..</translation>
    </message>
    <message>
        <source>检测到画面异常变化， 已发送报警邮件。 未打开智能抓拍不会保存图片</source>
        <translation>Change seen; alarm mail sent. Smart snapshot off: no pictures</translation>
    </message>
    <message>
        <source>检测到画面异常变化， 未连接服务器无法发送报警邮件。 未打开智能抓拍不会保存图片</source>
        <translation>Change seen; no server, no alarm mail. Smart snapshot off: no pictures</translation>
    </message>
    <message>
        <source>磁盘空间不足，报警图片未保存</source>
        <translation>The disk is full: alarm pictures not kept</translation>
    </message>
    <message>
        <source>无法打开视频采集设备。请插好USB摄像头并重启程序！</source>
        <translation>The camera cannot be opened. Plug in the USB camera and start the program again!</translation>
    </message>
</context>
</TS>
