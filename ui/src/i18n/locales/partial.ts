// The nine languages that lack the newer keys; missing keys fall back to
// English one by one.
type Partial9 = Record<string, string>;

export const zhCN: Partial9 = {
  home_label: '首页', settings: '设置', profile_page_title: '个人资料', about_title: '关于 Quillvane',
  theme_toggle: '切换主题', language_toggle: '语言', dialog_close: '关闭',
  splash_tagline_1: '系统监视着所有人', splash_tagline_2: '除了你',
  error_boundary_title: '出现了问题', error_boundary_reload: '重新加载',
  status_label: '状态', disconnected: '未连接', connecting: '连接中...', connected: '已连接',
  rx: '下载', tx: '上传', login_screen_continue_anon: '匿名继续', login_screen_or: '或',
  login_tab_seed: '助记词', account_button: '账户', account_logout: '退出登录',
  section_network: '网络', section_account: '账户', section_interface: '界面', kill_switch: '断网保护',
};
export const fa: Partial9 = {
  home_label: 'خانه', settings: 'تنظیمات', profile_page_title: 'نمایه', about_title: 'درباره Quillvane',
  theme_toggle: 'تغییر پوسته', language_toggle: 'زبان', dialog_close: 'بستن',
  splash_tagline_1: 'سیستم همه را زیر نظر دارد', splash_tagline_2: 'به جز تو',
  error_boundary_title: 'مشکلی پیش آمد', error_boundary_reload: 'بارگذاری دوباره',
  status_label: 'وضعیت', disconnected: 'قطع', connecting: 'در حال اتصال...', connected: 'متصل',
  rx: 'دریافت', tx: 'ارسال', login_screen_continue_anon: 'ادامه به صورت ناشناس', login_screen_or: 'یا',
  login_tab_seed: 'عبارت بازیابی', account_button: 'حساب', account_logout: 'خروج',
  section_network: 'شبکه', section_account: 'حساب', section_interface: 'رابط کاربری',
};
export const ar: Partial9 = {
  home_label: 'الرئيسية', settings: 'الإعدادات', profile_page_title: 'الملف الشخصي', about_title: 'حول Quillvane',
  theme_toggle: 'تبديل المظهر', language_toggle: 'اللغة', dialog_close: 'إغلاق',
  splash_tagline_1: 'النظام يراقب الجميع', splash_tagline_2: 'إلا أنت',
  error_boundary_title: 'حدث خطأ ما', error_boundary_reload: 'إعادة التحميل',
  status_label: 'الحالة', disconnected: 'غير متصل', connecting: 'جارٍ الاتصال...', connected: 'متصل',
  rx: 'تنزيل', tx: 'رفع', login_screen_continue_anon: 'المتابعة دون اسم', login_screen_or: 'أو',
  login_tab_seed: 'عبارة الاسترداد', account_button: 'الحساب', account_logout: 'تسجيل الخروج',
  section_network: 'الشبكة', section_account: 'الحساب', section_interface: 'الواجهة',
};
export const tr: Partial9 = {
  home_label: 'Ana sayfa', settings: 'Ayarlar', profile_page_title: 'Profil', about_title: 'Quillvane hakkında',
  theme_toggle: 'Temayı değiştir', language_toggle: 'Dil', dialog_close: 'Kapat',
  splash_tagline_1: 'Sistem herkesi izliyor', splash_tagline_2: 'Senin dışında',
  error_boundary_title: 'Bir şeyler ters gitti', error_boundary_reload: 'Yeniden yükle',
  status_label: 'Durum', disconnected: 'BAĞLI DEĞİL', connecting: 'BAĞLANIYOR...', connected: 'BAĞLANDI',
  rx: 'İndirme', tx: 'Yükleme', login_screen_continue_anon: 'Anonim devam et', login_screen_or: 'veya',
  login_tab_seed: 'Kurtarma ifadesi', account_button: 'Hesap', account_logout: 'Çıkış yap',
  section_network: 'Ağ', section_account: 'Hesap', section_interface: 'Arayüz',
};
export const uk: Partial9 = {
  home_label: 'Головна', settings: 'Налаштування', profile_page_title: 'Профіль', about_title: 'Про Quillvane',
  theme_toggle: 'Змінити тему', language_toggle: 'Мова', dialog_close: 'Закрити',
  splash_tagline_1: 'Система стежить за всіма', splash_tagline_2: 'Окрім тебе',
  error_boundary_title: 'Щось пішло не так', error_boundary_reload: 'Перезавантажити',
  status_label: 'Статус', disconnected: 'ВІДКЛЮЧЕНО', connecting: 'ПІДКЛЮЧЕННЯ...', connected: 'ПІДКЛЮЧЕНО',
  rx: 'Завантаження', tx: 'Вивантаження', login_screen_continue_anon: 'Продовжити анонімно', login_screen_or: 'або',
  login_tab_seed: 'Сід-фраза', account_button: 'Обліковий запис', account_logout: 'Вийти',
  section_network: 'Мережа', section_account: 'Обліковий запис', section_interface: 'Інтерфейс',
};
export const be: Partial9 = {
  home_label: 'Галоўная', settings: 'Налады', profile_page_title: 'Профіль', about_title: 'Пра Quillvane',
  theme_toggle: 'Змяніць тэму', language_toggle: 'Мова', dialog_close: 'Закрыць',
  splash_tagline_1: 'Сістэма сочыць за ўсімі', splash_tagline_2: 'Акрамя цябе',
  error_boundary_title: 'Нешта пайшло не так', error_boundary_reload: 'Перазагрузіць',
  status_label: 'Статус', disconnected: 'АДКЛЮЧАНА', connecting: 'ПАДКЛЮЧЭННЕ...', connected: 'ПАДКЛЮЧАНА',
  rx: 'Спампоўка', tx: 'Адпраўка', login_screen_continue_anon: 'Працягнуць ананімна', login_screen_or: 'або',
  login_tab_seed: 'Сід-фраза', account_button: 'Уліковы запіс', account_logout: 'Выйсці',
  section_network: 'Сетка', section_account: 'Уліковы запіс', section_interface: 'Інтэрфейс',
};
export const vi: Partial9 = {
  home_label: 'Trang chủ', settings: 'Cài đặt', profile_page_title: 'Hồ sơ', about_title: 'Về Quillvane',
  theme_toggle: 'Đổi giao diện', language_toggle: 'Ngôn ngữ', dialog_close: 'Đóng',
  splash_tagline_1: 'Hệ thống theo dõi tất cả', splash_tagline_2: 'Trừ bạn',
  error_boundary_title: 'Đã xảy ra lỗi', error_boundary_reload: 'Tải lại',
  status_label: 'Trạng thái', disconnected: 'CHƯA KẾT NỐI', connecting: 'ĐANG KẾT NỐI...', connected: 'ĐÃ KẾT NỐI',
  rx: 'Tải xuống', tx: 'Tải lên', login_screen_continue_anon: 'Tiếp tục ẩn danh', login_screen_or: 'hoặc',
  login_tab_seed: 'Cụm từ khôi phục', account_button: 'Tài khoản', account_logout: 'Đăng xuất',
  section_network: 'Mạng', section_account: 'Tài khoản', section_interface: 'Giao diện',
};
export const uz: Partial9 = {
  home_label: 'Bosh sahifa', settings: 'Sozlamalar', profile_page_title: 'Profil', about_title: 'Quillvane haqida',
  theme_toggle: 'Mavzuni almashtirish', language_toggle: 'Til', dialog_close: 'Yopish',
  splash_tagline_1: 'Tizim hammani kuzatadi', splash_tagline_2: 'Sendan tashqari',
  error_boundary_title: 'Nimadir xato ketdi', error_boundary_reload: 'Qayta yuklash',
  status_label: 'Holat', disconnected: 'ULANMAGAN', connecting: 'ULANMOQDA...', connected: 'ULANGAN',
  rx: 'Yuklab olish', tx: 'Yuborish', login_screen_continue_anon: 'Anonim davom etish', login_screen_or: 'yoki',
  login_tab_seed: 'Tiklash iborasi', account_button: 'Hisob', account_logout: 'Chiqish',
  section_network: 'Tarmoq', section_account: 'Hisob', section_interface: 'Interfeys',
};
export const th: Partial9 = {
  home_label: 'หน้าแรก', settings: 'การตั้งค่า', profile_page_title: 'โปรไฟล์', about_title: 'เกี่ยวกับ Quillvane',
  theme_toggle: 'สลับธีม', language_toggle: 'ภาษา', dialog_close: 'ปิด',
  splash_tagline_1: 'ระบบจับตาทุกคน', splash_tagline_2: 'ยกเว้นคุณ',
  error_boundary_title: 'เกิดข้อผิดพลาด', error_boundary_reload: 'โหลดใหม่',
  status_label: 'สถานะ', disconnected: 'ไม่ได้เชื่อมต่อ', connecting: 'กำลังเชื่อมต่อ...', connected: 'เชื่อมต่อแล้ว',
  rx: 'ดาวน์โหลด', tx: 'อัปโหลด', login_screen_continue_anon: 'ดำเนินการต่อแบบไม่ระบุตัวตน', login_screen_or: 'หรือ',
  login_tab_seed: 'วลีกู้คืน', account_button: 'บัญชี', account_logout: 'ออกจากระบบ',
  section_network: 'เครือข่าย', section_account: 'บัญชี', section_interface: 'อินเทอร์เฟซ',
};
