/*
 * Supplies the English and Russian wording for the notification area as one table of keyed pairs,
 * English first and Russian second. The tray model asks for a row by its key through the language
 * object, so a key here and the literal in that code must match letter for letter. Keys starting
 * with tray2_ feed the tip and the menu, and those starting with n_ hold balloon titles and
 * bodies. Nothing is formatted here: a row with %s gets its value when the balloon is built.
 */
#include "cmd/numir-app/text/strings.h"

namespace numir::app {

// The notification area's menu, tip and balloons.
const std::vector<std::pair<std::string_view, S>>& trayRows() {
  // Built once, on the first call, and shared by later calls. The keys are views of string
  // literals, so they stay valid for the life of the program. Keep %s in both languages of a row:
  // n_on_title takes a country name and n_on_body a time such as 12:05. The Russian n_on_title
  // puts the name after "через", so the caller passes it in the accusative.
  static const std::vector<std::pair<std::string_view, S>> rows = {
      {"tray2_off", {"NUMIR · off", "NUMIR · выключен"}},
      {"tray2_off_sub", {"your internet goes direct", "интернет идёт напрямую"}},
      {"tray2_going", {"NUMIR · connecting", "NUMIR · подключение"}},
      {"tray2_going_sub", {"finding a path for this network", "ищем путь для этой сети"}},
      {"tray2_on", {"NUMIR · connected", "NUMIR · подключён"}},
      {"tray2_held", {"NUMIR · cannot connect", "NUMIR · не может подключиться"}},
      {"tray2_held_sub", {"protection has stopped your internet", "защита остановила интернет"}},
      {"tray2_unproven", {"NUMIR · internet not confirmed", "NUMIR · интернет не подтверждён"}},
      {"tray2_unproven_sub", {"protection is on", "защита включена"}},
      {"tray2_nottested", {"NUMIR · protection is on", "NUMIR · защита включена"}},
      {"tray2_nottested_sub", {"could not check the internet", "проверить интернет не удалось"}},
      {"tray2_noservice", {"NUMIR · the service is not answering", "NUMIR · служба не отвечает"}},
      {"tray2_act_on", {"Turn on NUMIR", "Включить NUMIR"}},
      {"tray2_act_cancel", {"Cancel", "Отменить"}},
      {"tray2_act_off", {"Disconnect", "Отключить"}},
      {"tray2_act_reconnect", {"Reconnect", "Переподключить"}},
      {"tray2_act_turn_off", {"Turn NUMIR off", "Отключить NUMIR"}},
      {"tray2_route", {"Path", "Путь"}},
      {"tray2_route_auto", {"Auto", "Авто"}},
      {"tray2_open", {"Open NUMIR", "Открыть NUMIR"}},
      {"tray2_quit", {"Quit", "Выйти"}},
      {"tray2_quit_stays", {"NUMIR stays on", "NUMIR останется включён"}},
      {"n_tray_title", {"NUMIR stays in the tray", "NUMIR остаётся в трее"}},
      {"n_tray_body", {"The window is closed, the app keeps running. The icon is next to the clock.", "Окно закрыто, программа работает. Значок — рядом с часами."}},
      {"n_on_title", {"Your internet goes through %s", "Интернет идёт через %s"}},
      {"n_on_title_any", {"NUMIR is connected", "NUMIR подключён"}},
      {"n_on_body", {"Connected at %s.", "Подключено в %s."}},
      {"n_path_title", {"NUMIR changed the path", "NUMIR сменил путь"}},
      {"n_path_body", {"The connection dropped for a few seconds and is already back. There is nothing you need to do.", "Связь пропадала на несколько секунд и уже восстановлена. Делать ничего не нужно."}},
      {"n_held_title", {"NUMIR cannot connect", "NUMIR не может подключиться"}},
      {"n_held_body", {"Protection has stopped your internet: no traffic goes around NUMIR. To go direct, turn NUMIR off.", "Защита остановила интернет: мимо NUMIR трафик не идёт. Чтобы работать напрямую, отключите NUMIR."}},
      {"n_unproven_title", {"Connected, internet not confirmed", "Связь есть, интернет не подтверждён"}},
      {"n_unproven_body", {"Protection stays on: nothing goes around NUMIR. Reconnect and NUMIR will build the path again.", "Защита включена: мимо NUMIR ничего не идёт. Нажмите «Переподключить» — NUMIR соберёт путь заново."}},
  };
  // The reference stays good after the return because the table is static.
  return rows;
}

}  // namespace numir::app
