import { describe, expect, it } from 'vitest';
import { chosenLanguage, isRtl, languages, resources } from '.';
import en from './locales/en';
import { isNewerKey } from './locales/english-only';
import { clientProfiles } from '../stores/settings';

describe('languages', () => {
  it.each([
    ['ru-RU', 'ru'],
    ['zh-TW', 'zh-CN'],
    ['pt-BR', 'en'],
    ['ar', 'ar'],
    [undefined, 'en'],
  ])('the choice for %s shows %s', (lng, shown) => {
    expect(chosenLanguage(lng)).toBe(shown);
  });

  it('writes Arabic and Persian right to left', () => {
    expect([isRtl('ar'), isRtl('fa-IR'), isRtl('en'), isRtl('uz')]).toEqual([true, true, false, false]);
  });
});

// The texts the page names, by role; a key built at run time is listed with
// each of its endings.
const phases = ['idle', 'trying-primary', 'trying-mirror', 'reachable-primary', 'reachable-mirror', 'failed', 'offline'];
const named = `
  home_label settings profile_page_title about_title theme_toggle language_toggle dialog_close splash_tagline_1
  splash_tagline_2 error_boundary_title error_boundary_desc error_boundary_reload
  about_desc proto_title proto_desc zk_title zk_desc version_info footer_text
  section_network section_account section_interface backend_source backend_source_desc backend_source_auto
  backend_source_mirror_only kill_switch kill_switch_desc strong_privacy strong_privacy_desc
  strong_privacy_direct_disabled client_profile client_profile_desc cipher_preference cipher_preference_desc
  cipher_auto mesh_route_preference mesh_route_preference_desc mesh_route_server mesh_route_direct
  mesh_route_two_hop mesh_route_x_hop tunnel_legs tunnel_legs_desc tunnel_legs_default tcp_flow_idle_timeout
  tcp_flow_idle_timeout_desc tcp_flow_idle_timeout_value excluded_domains excluded_domains_placeholder
  reduce_motion reduce_motion_desc
  sessions_menu sessions_title sessions_loading sessions_load_error sessions_current_badge sessions_revoke
  sessions_empty update_retry
  login_button account_button account_title account_logged_in_seed account_logged_in_telegram
  account_logged_in_telegram_with_seed account_logout login_screen_title login_screen_subtitle
  login_screen_continue_anon login_screen_or login_anon_error login_network_unavailable login_tab_seed
  login_tab_telegram login_seed_current_label login_seed_show login_seed_hide login_seed_attach
  login_seed_attach_error login_seed_already_exists login_seed_replace login_seed_replace_confirm
  login_seed_replace_confirm_yes login_seed_replace_confirm_no login_seed_replace_error login_seed_input_label
  login_seed_input_placeholder login_seed_submit login_seed_invalid login_seed_reveal_title
  login_seed_reveal_hint login_seed_reveal_warning login_seed_reveal_confirm login_seed_reveal_continue
  login_telegram_desc login_telegram_signin login_telegram_waiting login_telegram_cancel
  login_telegram_manual_toggle login_telegram_code_label login_telegram_code_placeholder login_telegram_submit
  login_telegram_error login_telegram_open_app login_telegram_open_web login_telegram_manual_links_hint
  profile_open_full_account profile_open_full_account_hint
  status_label disconnected connecting connected rx tx usage_label usage_unlimited connect_hint_login
  connect_hint_checking connect_hint_session_expired connect_hint_nodes_unavailable connect_hint_node_refresh
  select_location_placeholder loading_servers nodes_refresh nodes_load_failed nodes_using_cached_list
  nodes_refresh_for_connection nodes_access_denied
  update_available_title update_available_desc update_available_desc_manual update_open_download_page
  update_downloading update_install_now broadcast_notice_title_maintenance broadcast_notice_title_promo
  broadcast_notice_title_other broadcast_notice_dismiss_button org_enroll_connecting_to org_enroll_explainer
  org_enroll_code_label org_enroll_submit org_enroll_cancel org_enroll_disclosure org_managed_badge
  org_managed_locked_hint org_managed_scope org_managed_dns_hint org_leave org_leave_blocked
  org_mode_personal_note org_role_owner org_role_admin org_role_member mode_switch_title mode_corporate
  mode_personal mode_switch_disconnect_first
`
  .split(/\s+/)
  .filter(Boolean)
  .concat(
    phases.map((p) => `backend_state_${p}`),
    clientProfiles.flatMap((p) => [`client_profile_${p}`, `client_profile_${p}_desc`]),
  );

// The page's own texts beyond those: the menu button, the copy button, the
// Telegram code not yet confirmed, the profile's way back, the connect orb,
// the flow timeout without limit and the refused stored seed.
const pageOwn = [
  'menu_toggle',
  'login_seed_copy',
  'login_telegram_not_verified',
  'profile_back_to_settings',
  'connect_orb_label',
  'tcp_flow_idle_timeout_none',
  'login_seed_refused',
];

// Texts that take a count carry one form per plural category of the language.
const counted = ['mesh_route_x_hop', 'org_managed_scope'];

function expectedKeys(lng: string): string[] {
  const categories = new Intl.PluralRules(lng).resolvedOptions().pluralCategories;
  return [...named, ...pageOwn]
    .filter((k) => lng === 'en' || lng === 'ru' || !isNewerKey(k))
    .flatMap((k) => (counted.includes(k) ? categories.map((c) => `${k}_${c}`) : [k]))
    .sort();
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
const baseKey = (k: string) => counted.find((c) => k.startsWith(`${c}_`)) ?? k;
const enText = (k: string) => (en as Record<string, string>)[k] ?? (en as Record<string, string>)[`${baseKey(k)}_other`];

describe('translation tables', () => {
  it('has a table for every offered language, and nothing else', () => {
    expect(Object.keys(resources).sort()).toEqual(languages.map((l) => l.code).sort());
  });

  // Shows every key that is missing and every key the page does not know.
  it.each(languages.map((l) => l.code))('%s has every key it should and no other', (lng) => {
    const table = resources[lng as keyof typeof resources].translation as Record<string, string>;
    expect(Object.keys(table).sort()).toEqual(expectedKeys(lng));
  });

  it.each(languages.map((l) => l.code))('%s fills every text, with the placeholders of the English one', (lng) => {
    const table = resources[lng as keyof typeof resources].translation as Record<string, string>;
    for (const [k, text] of Object.entries(table)) {
      expect(text.trim(), `${lng}:${k}`).not.toBe('');
      const own = placeholders(text);
      const english = placeholders(enText(k));
      // A plural form may spell its number out ("two resources" in Arabic).
      if (counted.includes(baseKey(k))) expect(english, `${lng}:${k}`).toEqual(expect.arrayContaining(own));
      else expect(own, `${lng}:${k}`).toEqual(english);
    }
  });
});
