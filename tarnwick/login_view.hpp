// tarnwick/login_view: the login form shown while the agent holds no login:
// the e-mail field (bound to the model's userName), the password field, the
// "Login" button that sends "auth", the "Get password" link and "Quit".
// The password lives only in the form and leaves it only as the data of
// "auth". Main thread.
#pragma once

#include <QWidget>

#include "tarnwick/items_provider.hpp"
#include "tarnwick/view_env.hpp"

class QLineEdit;
class QPushButton;

namespace tarnwick {

class LoginView : public QWidget {
  Q_OBJECT

 public:
  LoginView(ItemsProvider& ip, const ViewEnv& env, QWidget* parent = nullptr);
  // A new form: the password field starts empty again.
  void Reset();

 private:
  ItemsProvider& ip_;
  const ViewEnv& env_;
  QLineEdit* email_;
  QLineEdit* password_;
};

}  // namespace tarnwick
